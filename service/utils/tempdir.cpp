#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>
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
// A new directory is made beside the path and then swapped into place.
constexpr const char* kFreshPattern = "/tmp/.quorin-XXXXXX";
constexpr mode_t kTempMode = 0700;
constexpr mode_t kDevTempMode = 0755;
// A swap fails only when another user removes or re-creates the entry
// between two calls; this many failures in a row do not happen by chance.
constexpr int kSwapAttempts = 100;

// Two preparations at once could each swap out the other's new directory.
std::mutex tempDirLock;

Err ioError(int rc, const char* message) { return errortypes::Wrap<IoError>(Errno(rc), message); }

int openDirAt(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Puts from in the place of to, both in dirfd, in one step: only where
// nothing is, or else trading places with what is there.
int renameIn(int dirfd, const char* from, const char* to, bool exchange) {
#ifdef __APPLE__
  return ::renameatx_np(dirfd, from, dirfd, to, exchange ? RENAME_SWAP : RENAME_EXCL);
#else
  return ::renameat2(dirfd, from, dirfd, to, exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE);
#endif
}

// Removes name in dirfd when it is no directory or an empty one. Gives 0 or
// the errno, ENOTEMPTY (or EEXIST) for a directory that holds something.
int removeEntry(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  // Unlinking a directory fails with EISDIR here and EPERM on macOS.
  if (errno != EISDIR && errno != EPERM) return errno;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

bool holdsSomething(int rc) { return rc == ENOTEMPTY || rc == EEXIST; }

// Removes what dir holds but the subdirectories that are not empty; gives
// the name of the first of those (empty text when none is left), or the errno.
std::pair<std::string, int> removeFlatEntries(int dir) {
  command::Fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = listed ? ::fdopendir(listed.Get()) : nullptr;
  if (!stream) return {"", errno};
  listed.Release();
  std::pair<std::string, int> result;
  while (result.first.empty() && result.second == 0) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      result.second = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    int rc = removeEntry(dir, entry->d_name);
    if (holdsSomething(rc)) result.first = entry->d_name;
    else result.second = rc;
  }
  ::closedir(stream);
  return result;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Takes an opened directory from its owner, so that nobody else can add to
// it or move what it holds while it is emptied.
int seize(int dir) {
  return ::fchown(dir, ::geteuid(), ::getegid()) == 0 && ::fchmod(dir, kTempMode) == 0 ? 0 : errno;
}

// Opens and seizes the directory name in dirfd.
std::pair<command::Fd, int> openSeized(int dirfd, const char* name) {
  command::Fd dir(openDirAt(dirfd, name));
  if (!dir) return {command::Fd(), errno};
  if (int rc = seize(dir.Get())) return {command::Fd(), rc};
  return {std::move(dir), 0};
}

// Removes name in parent with everything below it, never following a link,
// at any depth: it goes down by opening a child and back up by "..",
// checked to be the directory it came from, so that it holds two
// descriptors however deep the tree. Gives 0 or the errno of the failure.
int removeTreeAt(int parent, const char* name) {
  int rc = removeEntry(parent, name);
  if (!holdsSomething(rc)) return rc;
  auto [dir, openRc] = openSeized(parent, name);
  if (openRc) return openRc;
  std::vector<Identity> above;
  for (;;) {
    auto [full, listRc] = removeFlatEntries(dir.Get());
    if (listRc) return listRc;
    if (!full.empty()) {
      std::optional<Identity> here = identityOf(dir.Get());
      if (!here) return errno;
      auto [child, childRc] = openSeized(dir.Get(), full.c_str());
      if (childRc) return childRc;
      above.push_back(*here);
      dir = std::move(child);
    } else if (!above.empty()) {
      command::Fd up(openDirAt(dir.Get(), ".."));
      if (!up) return errno;
      if (identityOf(up.Get()) != above.back()) return ESTALE;
      above.pop_back();
      dir = std::move(up);
    } else {
      break;
    }
  }
  dir.Reset();
  return removeEntry(parent, name);
}

// Takes over an opened directory of this user: owner, group and mode.
Err claim(int fd) {
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return ioError(errno, "utils: Failed to chown temp directory");
  if (::fchmod(fd, kTempMode) != 0) return ioError(errno, "utils: Failed to chmod temp directory");
  return nullptr;
}

bool ownDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

// The opened directory is this user's private one, and the path names it.
bool ownAndInPlace(int parent, int dir) {
  struct stat opened, named;
  return ::fstat(dir, &opened) == 0 && ownDirectory(opened) && (opened.st_mode & 07777) == kTempMode &&
         ::fstatat(parent, kTempName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// An existing directory of this user at the path, claimed; none for
// anything else there.
std::pair<command::Fd, Err> keepOwn(int parent) {
  command::Fd dir(openDirAt(parent, kTempName));
  if (!dir) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
    return {command::Fd(), ioError(errno, "utils: Failed to create temp directory")};
  }
  struct stat st;
  if (::fstat(dir.Get(), &st) != 0 || !ownDirectory(st)) return {};
  if (Err err = claim(dir.Get())) return {command::Fd(), err};
  if (!ownAndInPlace(parent, dir.Get())) return {};
  return {std::move(dir), nullptr};
}

// A new private directory beside the path: its name and opened descriptor.
std::pair<std::string, command::Fd> makeFresh(int parent) {
  std::string path = kFreshPattern;
  if (!::mkdtemp(path.data())) return {};
  std::string name = path.substr(std::strlen(kTempParent) + 1);
  command::Fd dir(openDirAt(parent, name.c_str()));
  if (!dir) {
    int rc = errno;
    removeEntry(parent, name.c_str());
    errno = rc;
  }
  return {std::move(name), std::move(dir)};
}

// Swaps a new private directory into the path in one step, whatever another
// user keeps putting there, and removes what it displaced.
std::pair<command::Fd, Err> swapInFresh(int parent) {
  int lastError = 0;
  std::string name;
  command::Fd fresh;
  for (int attempt = 0; attempt < kSwapAttempts; ++attempt) {
    if (!fresh) {
      std::tie(name, fresh) = makeFresh(parent);
      if (!fresh) return {command::Fd(), ioError(errno, "utils: Failed to create temp directory")};
      if (Err err = claim(fresh.Get())) {
        removeEntry(parent, name.c_str());
        return {command::Fd(), err};
      }
    }
    bool swapped = renameIn(parent, name.c_str(), kTempName, false) == 0;
    if (!swapped && errno == EEXIST) {
      swapped = renameIn(parent, name.c_str(), kTempName, true) == 0;
      // The path is ours either way: what it held goes as far as it can.
      if (swapped) removeTreeAt(parent, name.c_str());
    }
    if (!swapped) {
      lastError = errno;
      if (lastError != EEXIST && lastError != ENOENT) break;
      continue;
    }
    if (ownAndInPlace(parent, fresh.Get())) return {std::move(fresh), nullptr};
    lastError = EAGAIN;
    fresh.Reset();
  }
  if (fresh) removeEntry(parent, name.c_str());
  return {command::Fd(), ioError(lastError, "utils: Failed to create temp directory")};
}

// Keeps an existing directory of this user at the path, or else puts a new
// one there; the directory is trusted only as opened and checked.
std::pair<command::Fd, Err> prepareTempDir() {
  std::lock_guard lock(tempDirLock);
  if (int rc = mkdirAll(kTempParent, kTempMode))
    return {command::Fd(), ioError(rc, "utils: Failed to create temp directory")};
  command::Fd parent(::open(kTempParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {command::Fd(), ioError(errno, "utils: Failed to create temp directory")};
  auto [kept, err] = keepOwn(parent.Get());
  if (kept || err) return {std::move(kept), err};
  return swapInFresh(parent.Get());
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
