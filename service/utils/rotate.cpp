#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using errortypes::Errno;
using errortypes::Wrapf;

std::pair<command::Fd, Err> openLog(const std::string& path, mode_t mode, const char* component) {
  command::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return {command::Fd(), Wrapf<errortypes::WriteError>(Errno(), "%s: Failed to open log file", component)};
  return {std::move(fd), nullptr};
}

}  // namespace

Err AppendRotated(const std::string& path, const std::string& rotated, std::string_view data, mode_t mode,
                  off_t limit, const char* component) {
  auto [file, err] = openLog(path, mode, component);
  if (err) return err;
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) {
    return Wrapf<errortypes::ReadError>(Errno(), "%s: Failed to stat log file", component);
  }
  // The size is read before the write, so a log may pass the limit by one entry.
  if (st.st_size >= limit) {
    ::unlink(rotated.c_str());
    if (::rename(path.c_str(), rotated.c_str()) != 0) {
      return Wrapf<errortypes::WriteError>(Errno(), "%s: Failed to rotate log file", component);
    }
    file.Reset();
    std::tie(file, err) = openLog(path, mode, component);
    if (err) return err;
  }
  if (Err written = command::WriteAll(file.Get(), data)) {
    return Wrapf<errortypes::WriteError>(written, "%s: Failed to write to log file", component);
  }
  return nullptr;
}

}  // namespace quorin::utils
