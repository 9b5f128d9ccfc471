#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using errortypes::Errno;
using errortypes::Wrapf;

// A path renamed away between open and check more often than this is
// appended to as opened rather than chased for ever.
constexpr int kReopenAttempts = 8;

Err openError(const char* component) {
  return Wrapf<errortypes::WriteError>(Errno(), "%s: Failed to open log file", component);
}

// The log opened for appending and locked against other processes; the lock
// goes with the handle.
std::pair<command::Fd, Err> openLocked(const std::string& path, mode_t mode, const char* component) {
  command::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return {command::Fd(), openError(component)};
  int rc;
  while ((rc = ::flock(fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return {command::Fd(), openError(component)};
  return {std::move(fd), nullptr};
}

bool pathNames(const std::string& path, const struct stat& opened) {
  struct stat named;
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

// Two processes may share a log (one taking over from the other). Each
// locks the file it opened and then checks that the path still names it:
// the check, the rename and the append all happen under the lock of the
// file the path names, so a file already rotated away is never written or
// rotated again (a second rotation would drop the generation just made).
// Locking the log itself needs no extra file beside it.
Err AppendRotated(const std::string& path, const std::string& rotated, std::string_view data, mode_t mode,
                  off_t limit, const char* component) {
  bool rotatedOnce = false;
  for (int attempt = 0;; ++attempt) {
    auto [file, err] = openLocked(path, mode, component);
    if (err) return err;
    struct stat st;
    if (::fstat(file.Get(), &st) != 0) {
      return Wrapf<errortypes::ReadError>(Errno(), "%s: Failed to stat log file", component);
    }
    bool current = pathNames(path, st);
    if (!current && attempt < kReopenAttempts) continue;
    // The size is read before the write, so a log may pass the limit by one entry.
    if (current && !rotatedOnce && st.st_size >= limit) {
      ::unlink(rotated.c_str());
      if (::rename(path.c_str(), rotated.c_str()) != 0) {
        return Wrapf<errortypes::WriteError>(Errno(), "%s: Failed to rotate log file", component);
      }
      rotatedOnce = true;
      continue;
    }
    if (Err written = command::WriteAll(file.Get(), data)) {
      return Wrapf<errortypes::WriteError>(written, "%s: Failed to write to log file", component);
    }
    return nullptr;
  }
}

}  // namespace quorin::utils
