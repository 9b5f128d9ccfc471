#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "service/constants/constants.h"
#include "service/utils/files_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using errortypes::Errno;

constexpr const char* kTempParent = "/tmp";
constexpr const char* kTempName = "quorin";
constexpr const char* kTempPath = "/tmp/quorin";
constexpr mode_t kTempMode = 0700;
constexpr mode_t kDevTempMode = 0755;
// Tries to replace a foreign entry before giving up: something keeps putting one back.
constexpr int kPrepareAttempts = 5;
// A foreign tree deeper than this is not removed (each level holds a descriptor).
constexpr int kMaxRemoveDepth = 64;

// Two preparations at once could each remove the other's new directory.
std::mutex tempDirLock;

int openDirAt(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes name inside dirfd with everything below it, never following a
// link. Gives 0 or the first errno.
int removeTreeAt(int dirfd, const char* name, int depth = 0) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  if (depth >= kMaxRemoveDepth) return ELOOP;
  int fd = openDirAt(dirfd, name);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int rc = errno;
    ::close(fd);
    return rc;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  int rc = 0;
  for (const std::string& child : names) {
    int childRc = removeTreeAt(::dirfd(dir), child.c_str(), depth + 1);
    if (rc == 0) rc = childRc;
  }
  ::closedir(dir);
  if (rc != 0) return rc;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

Err ioError(int rc, const char* message) { return errortypes::Wrap<IoError>(Errno(rc), message); }

// Takes over an opened directory of this user: owner, group and mode.
Err claim(int fd) {
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return ioError(errno, "utils: Failed to chown temp directory");
  if (::fchmod(fd, kTempMode) != 0) return ioError(errno, "utils: Failed to chmod temp directory");
  return nullptr;
}

// The entry at the path, whatever it is, is trusted only after it has been
// opened without following a link and the opened directory checked.
std::pair<command::Fd, Err> prepareTempDir() {
  std::lock_guard lock(tempDirLock);
  if (int rc = mkdirAll(kTempParent, kTempMode))
    return {command::Fd(), ioError(rc, "utils: Failed to create temp directory")};
  command::Fd parent(::open(kTempParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {command::Fd(), ioError(errno, "utils: Failed to create temp directory")};
  int lastError = EEXIST;
  for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
    if (::mkdirat(parent.Get(), kTempName, kTempMode) != 0 && errno != EEXIST) {
      return {command::Fd(), ioError(errno, "utils: Failed to create temp directory")};
    }
    command::Fd dir(openDirAt(parent.Get(), kTempName));
    struct stat st;
    if (dir && ::fstat(dir.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      Err err = claim(dir.Get());
      return {err ? command::Fd() : std::move(dir), err};
    }
    if (!dir && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
      return {command::Fd(), ioError(errno, "utils: Failed to create temp directory")};
    }
    // A link, a file or another user's directory.
    dir.Reset();
    if (int rc = removeTreeAt(parent.Get(), kTempName)) lastError = rc;
  }
  return {command::Fd(), ioError(lastError, "utils: Failed to create temp directory")};
}

std::string devTempPath() { return devDir() + "/tmp"; }

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

Err InitTempDir() {
  if (!constants::Development) return nullptr;
  if (int rc = mkdirAll(devTempPath(), kDevTempMode)) return ioError(rc, "utils: Failed to create temp directory");
  return nullptr;
}

std::pair<TempDir, Err> OpenTempDir() {
  if (!constants::Development) {
    auto [dir, err] = prepareTempDir();
    return {TempDir(kTempPath, std::move(dir)), err};
  }
  std::string path = devTempPath();
  if (int rc = mkdirAll(path, kDevTempMode)) return {TempDir(path, command::Fd()), Errno(rc)};
  command::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {TempDir(path, command::Fd()), Errno()};
  return {TempDir(path, std::move(dir)), nullptr};
}

std::pair<std::string, Err> GetTempDir() {
  auto [dir, err] = OpenTempDir();
  return {dir.Path(), err};
}

Err TempDir::CreateWrite(const std::string& name, std::string_view data, mode_t mode) const {
  if (!plainName(name)) return createWriteError({WriteStep::Create, Errno(EINVAL)}, Join(name));
  ::unlinkat(dir_.Get(), name.c_str(), 0);
  WriteFailure failure = writeWhole(dir_.Get(), name, data, mode, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  return failure.cause ? createWriteError(failure, Join(name)) : nullptr;
}

}  // namespace quorin::utils
