#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/command/command.h"
#include "service/sprofile/internal.h"
#include "service/utils/utils.h"

namespace quorin::sprofile {
namespace {

using errortypes::Errno;
using errortypes::ReadError;
using errortypes::Wrap;
using errortypes::WriteError;

constexpr off_t kRotateSize = 1'000'000;
constexpr mode_t kLogMode = 0644;
constexpr mode_t kClearedLogMode = 0600;

std::pair<command::Fd, Err> openLog(const std::string& path) {
  command::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode));
  if (!fd) return {command::Fd(), Wrap<WriteError>(Errno(), "sprofile: Failed to open log file")};
  return {std::move(fd), nullptr};
}

}  // namespace

Err Sprofile::PushOutput(std::string_view line) const {
  std::string current = BasePath() + ".log";
  std::string previous = current + ".1";
  auto [fd, err] = openLog(current);
  if (err) return err;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Wrap<ReadError>(Errno(), "sprofile: Failed to stat log file");
  if (st.st_size >= kRotateSize) {
    ::unlink(previous.c_str());
    if (::rename(current.c_str(), previous.c_str()) != 0) {
      return Wrap<WriteError>(Errno(), "sprofile: Failed to rotate log file");
    }
    fd.Reset();
    std::tie(fd, err) = openLog(current);
    if (err) return err;
  }
  if (Err writeErr = command::WriteAll(fd.Get(), line)) {
    return Wrap<WriteError>(writeErr, "sprofile: Failed to write to log file");
  }
  return nullptr;
}

std::pair<std::string, Err> Sprofile::GetOutput() const {
  auto [data, err] = readAll(BasePath() + ".log");
  if (err) return {"", Wrap<ReadError>(err, "sprofile: Failed to read log file")};
  return {std::move(data), nullptr};
}

Err ClearLog(const std::string& prflId) {
  return utils::CreateWrite(joinClean(GetPath(), prflId + ".log"), "", kClearedLogMode);
}

}  // namespace quorin::sprofile
