/*
 * Formats outside the lock, so mu_ covers only the path lookups and the append or rotation.
 */
#include "service/logger/internal.h"
#include "service/utils/utils.h"

namespace quorin::logger {

fileSender::fileSender() : fileSender(utils::GetLogPath, utils::GetLogPath2) {}

void fileSender::Parse(const log::Entry& entry) {
  // send has released mu_ by now, so logging here cannot deadlock on it.
  if (Err err = send(entry)) log::Error("logger: File send error", {{"error", err}});
}

Err fileSender::send(const log::Entry& entry) {
  std::string line = formatPlain(entry);
  std::lock_guard lock(mu_);
  return utils::AppendRotated(current_(), rotated_(), line, kLogMode, kRotateSize, "logger");
}

}  // namespace quorin::logger
