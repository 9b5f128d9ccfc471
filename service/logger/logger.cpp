#include "service/logger/logger.h"

#include <signal.h>

#include "service/logger/internal.h"

namespace quorin::logger {

std::vector<log::Level> logHook::Levels() const {
  return {log::Level::Info, log::Level::Warn, log::Level::Error, log::Level::Fatal, log::Level::Panic};
}

void logHook::Fire(const log::Entry& entry) {
  if (entry.message.starts_with("logger:")) return;
  for (const auto& sink : senders()) sink->Parse(entry);
}

std::vector<std::shared_ptr<sender>>& senders() {
  // Never destroyed: threads may log while the process exits.
  static auto* const list = new std::vector<std::shared_ptr<sender>>{std::make_shared<fileSender>()};
  return *list;
}

void initSender() {
  for (const auto& sink : senders()) sink->Init();
}

void Init() {
  // A console write to a closed pipe must fail, not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  initSender();
  log::Logger& logger = log::Std();
  logger.SetFormatter(std::make_shared<formatter>());
  logger.AddHook(std::make_shared<logHook>());
  logger.SetOutput(log::StderrWriter());
  logger.SetLevel(log::Level::Info);
}

}  // namespace quorin::logger
