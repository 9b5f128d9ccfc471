/*
 * Creates, reads and writes files and directories by path through direct POSIX calls. The lower
 * helpers report a bare errno or the step that failed, so that callers can word their own errors;
 * the functions returning Err wrap it in a ReadError or WriteError naming the path. Nothing is
 * kept between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "service/utils/files_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {

using errortypes::Errno;
using errortypes::ReadError;
using errortypes::Wrapf;
using errortypes::WriteError;

// Recurses towards the root until an existing directory stops it, then creates on the way back:
// with only /a present, /a/b/c makes /a/b first.
int mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Cleaning drops a trailing slash; the parent of "a/b/" would otherwise be "a/b" again.
  std::string parent = std::filesystem::path(CleanPath(path)).parent_path();
  if (!parent.empty() && parent != path) {
    if (int rc = mkdirAll(parent, mode)) return rc;
  }
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  // Saved here because the lstat below may overwrite errno.
  int rc = errno;
  // Someone else may have made it meanwhile.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return rc;
}

// O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which fstat then lets us
// refuse. Reading to end of file instead of relying on st_size suits /proc files, which report
// size 0.
std::pair<std::string, int> ReadFile(const std::string& path) {
  command::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {"", errno};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {"", errno};
  if (!S_ISREG(st.st_mode)) return {"", EINVAL};
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", errno};
    if (n == 0) return {data, 0};
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Purely textual: "x/../dev/" becomes "dev" without looking at links on disk.
std::string CleanPath(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

WriteFailure writeWhole(int dirfd, const std::string& name, std::string_view data, mode_t mode, int flags) {
  command::Fd fd(::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return {WriteStep::Create, Errno()};
  if (Err err = command::WriteAll(fd.Get(), data)) return {WriteStep::Write, err};
  // close can report a delayed write failure, so it is called by hand and its result checked.
  if (::close(fd.Release()) != 0) return {WriteStep::Close, Errno()};
  return {};
}

// Needs a failure with cause set: step is Create by default and does not tell success from
// failure.
Err createWriteError(const WriteFailure& failure, const std::string& shownPath) {
  switch (failure.step) {
    case WriteStep::Create:
      return Wrapf<WriteError>(failure.cause, "utils: Failed to create '%s'", shownPath);
    case WriteStep::Write:
      return Wrapf<WriteError>(failure.cause, "utils: Failed to write to file '%s'", shownPath);
    case WriteStep::Close:
      return Wrapf<WriteError>(failure.cause, "utils: Failed to write '%s'", shownPath);
  }
  return nullptr;
}

std::pair<bool, Err> ExistsDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {S_ISDIR(st.st_mode), nullptr};
  if (errno == ENOENT) return {false, nullptr};
  return {false, Wrapf<ReadError>(Errno(), "utils: Failed to stat %s", path)};
}

Err ExistsMkdir(const std::string& path, mode_t mode) {
  auto [exists, err] = ExistsDir(path);
  if (err) return err;
  if (exists) return nullptr;
  // A non-directory at path gets here too, as ExistsDir gives false for it, and fails with
  // ENOTDIR.
  if (int rc = mkdirAll(path, mode)) return Wrapf<WriteError>(Errno(rc), "utils: Failed to mkdir %s", path);
  return nullptr;
}

std::pair<command::Fd, Err> Create(const std::string& path, mode_t mode) {
  command::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return {command::Fd(), Wrapf<WriteError>(Errno(), "utils: Failed to create '%s'", path)};
  return {std::move(fd), nullptr};
}

Err CreateWrite(const std::string& path, std::string_view data, mode_t mode) {
  WriteFailure failure = writeWhole(AT_FDCWD, path, data, mode, O_RDWR | O_CREAT | O_TRUNC);
  return failure.cause ? createWriteError(failure, path) : nullptr;
}

}  // namespace quorin::utils
