// The package's own parts, shared by its files and tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "service/errortypes/errortypes.h"

namespace quorin::logger {

// "[2006-01-02 15:04:05]" in the local time zone.
std::string formatTime(std::chrono::system_clock::time_point time);
// "[INFO]" and the like; empty for Debug and Trace.
std::string formatLevel(log::Level level);
// The console line (two blanks between parts) and the file line (one blank).
std::string format(const log::Entry& entry);
std::string formatPlain(const log::Entry& entry);

class formatter final : public log::Formatter {
 public:
  std::string Format(const log::Entry& entry) const override { return format(entry); }
};

// A log sink.
class sender {
 public:
  virtual ~sender() = default;
  virtual void Init() = 0;
  virtual void Parse(const log::Entry& entry) = 0;
};

// Appends the file line of each entry to the log file; a file of
// kRotateSize bytes or more first becomes the one rotated generation.
class fileSender final : public sender {
 public:
  static constexpr off_t kRotateSize = 1'000'000;
  static constexpr mode_t kLogMode = 0666;
  using PathFn = std::function<std::string()>;

  // The paths are asked for afresh for every entry.
  fileSender();
  fileSender(PathFn current, PathFn rotated) : current_(std::move(current)), rotated_(std::move(rotated)) {}

  void Init() override {}
  // Sends the entry; a failure is logged, and reaches the console only.
  void Parse(const log::Entry& entry) override;
  [[nodiscard]] Err send(const log::Entry& entry);

 private:
  PathFn current_;
  PathFn rotated_;
  // One append or rotation at a time.
  std::mutex mu_;
};

// Hands every entry at Info or above to the senders, except the package's
// own "logger:" messages, which would otherwise feed a failing file.
class logHook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override;
  void Fire(const log::Entry& entry) override;
};

// The registered senders: one fileSender.
std::vector<std::shared_ptr<sender>>& senders();
void initSender();

}  // namespace quorin::logger
