/*
 * Filters log entries, passes them to hooks and writes them out. Log checks an atomic threshold
 * without locking, fires hooks from a snapshot of the hook list, then formats and writes under the
 * mutex, so lines of one logger do not interleave. The setters use the same mutex and may be
 * called while other threads log.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <cerrno>

namespace quorin::log {
namespace {

// Panic is bit 0, so Error (2) and Info (4) together give 4 + 16 = 20.
unsigned bit(Level level) { return 1u << static_cast<unsigned>(level); }

std::string_view levelName(Level level) {
  // Indexed by the enum's value, so the order must follow Level's declaration.
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return kNames[static_cast<int>(level)];
}

// Until a program installs its own: level, message, fields.
class plainFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) const override {
    std::string out = std::string(levelName(entry.level)) + " " + entry.message;
    for (const auto& [key, value] : entry.fields) out += " " + key + "=" + value.Literal();
    return out + "\n";
  }
};

}  // namespace

Writer StderrWriter() {
  return [](std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      // A signal can interrupt the call before any byte is written; other failures drop the rest
      // of the entry.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

Logger::Logger()
    : threshold_(static_cast<int>(Level::Info)),
      formatter_(std::make_shared<plainFormatter>()),
      hooks_(std::make_shared<Hooks>()),
      writer_(StderrWriter()) {}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  unsigned levels = 0;
  // The hook is asked for its levels once, here; a later change in its answer has no effect.
  for (Level level : hook->Levels()) levels |= bit(level);
  std::lock_guard lock(mu_);
  // Copied rather than changed in place, because a Log call may be iterating over the old list
  // without the lock.
  auto hooks = std::make_shared<Hooks>(*hooks_);
  hooks->push_back({levels, std::move(hook)});
  hooks_ = std::move(hooks);
}

void Logger::SetOutput(Writer writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

void Logger::SetLevel(Level level) { threshold_.store(static_cast<int>(level), std::memory_order_relaxed); }

bool Logger::Enabled(Level level) const {
  // Lower values are more severe: with threshold Info (4), Error (2) passes and Debug (5) does
  // not.
  return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string message, Fields fields) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  std::shared_ptr<const Hooks> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  // Hooks run without the lock, so they may log themselves.
  for (const Registered& registered : *hooks) {
    if (registered.levels & bit(level)) registered.hook->Fire(entry);
  }
  // The formatter, any error text it asks for and the writer run under this lock, so they must not
  // log to the same logger: the mutex is not recursive.
  std::lock_guard lock(mu_);
  writer_(formatter_->Format(entry));
}

Logger& Std() {
  // Never destroyed: detached threads may still log while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace quorin::log
