#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "service/command/command.h"
#include "service/logger/internal.h"
#include "service/utils/utils.h"

namespace quorin::logger {
namespace {

using errortypes::Errno;
using errortypes::Wrap;
using errortypes::WriteError;

constexpr mode_t kLogMode = 0666;

std::pair<command::Fd, Err> openLog(const std::string& path) {
  command::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode));
  if (!fd) return {command::Fd(), Wrap<WriteError>(Errno(), "logger: Failed to open log file")};
  return {std::move(fd), nullptr};
}

}  // namespace

fileSender::fileSender() : fileSender(utils::GetLogPath, utils::GetLogPath2) {}

void fileSender::Parse(const log::Entry& entry) {
  if (Err err = send(entry)) log::Error("logger: File send error", {{"error", err}});
}

Err fileSender::send(const log::Entry& entry) {
  std::string line = formatPlain(entry);
  std::lock_guard lock(mu_);
  std::string path = current_();
  auto [file, err] = openLog(path);
  if (err) return err;
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) {
    return Wrap<errortypes::ReadError>(Errno(), "logger: Failed to stat log file");
  }
  if (st.st_size >= kRotateSize) {
    std::string rotated = rotated_();
    ::unlink(rotated.c_str());
    if (::rename(path.c_str(), rotated.c_str()) != 0) {
      return Wrap<WriteError>(Errno(), "logger: Failed to rotate log file");
    }
    file.Reset();
    std::tie(file, err) = openLog(path);
    if (err) return err;
  }
  if (Err written = command::WriteAll(file.Get(), line)) {
    return Wrap<WriteError>(written, "logger: Failed to write to log file");
  }
  return nullptr;
}

}  // namespace quorin::logger
