/*
 * Loads the API key from its file, or replaces the file with a newly made key, and leaves the
 * result in Key. Init asks readStored what is at the path. A usable key is taken as it is;
 * otherwise anything found there is unlinked and makeKey writes a new file. A failure to open or
 * read the file is different from an unacceptable file: it ends Init with the path untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "service/auth/auth.h"
#include "service/command/command.h"
#include "service/utils/utils.h"

namespace quorin::auth {

std::string Key;

namespace {

using errortypes::Errno;
using errortypes::Wrap;

constexpr std::size_t kKeyLength = 64;
// Readable by every local user: the application runs as one of them.
constexpr mode_t kKeyMode = 0644;
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr const char* kKeyFailed = "auth: Failed to auth key";
constexpr const char* kResetFailed = "auth: Failed to reset auth key";

struct Stored {
  bool present = false;  // something is at the path
  std::string key;       // a trusted file's content, trimmed
};

// Only root may have chosen the key that the service accepts.
bool trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return "";
  // For " \t ab \n", first is 3 and the last match is 4, so 4 - 3 + 1 = 2 characters remain.
  return std::string(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
}

std::pair<std::string, Err> readAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", Errno()};
    if (n == 0) return {data, nullptr};
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::pair<Stored, Err> readStored(const std::string& path) {
  // Not following a link, and not waiting on a planted FIFO.
  command::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return {Stored{}, nullptr};
  // With O_NOFOLLOW this means a link at the path. It counts as present without a key, so Init
  // removes it.
  if (!fd && errno == ELOOP) return {Stored{true, ""}, nullptr};
  if (!fd) return {Stored{}, Wrap<WriteError>(Errno(), kKeyFailed)};
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // changes meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return {Stored{}, Wrap<WriteError>(Errno(), kKeyFailed)};
  if (!trusted(st)) return {Stored{true, ""}, nullptr};
  auto [data, err] = readAll(fd.Get());
  if (err) return {Stored{}, Wrap<WriteError>(err, kKeyFailed)};
  return {Stored{true, trimmed(data)}, nullptr};
}

Err writeNew(const std::string& path, std::string_view key) {
  // O_EXCL makes this fail if something has appeared at the path since the unlink, instead of
  // writing the key into a file made by someone else.
  command::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode));
  if (!fd) return Errno();
  // The mode is exact whatever the file-creation mask.
  if (::fchmod(fd.Get(), kKeyMode) != 0) return Errno();
  if (Err err = command::WriteAll(fd.Get(), key)) return err;
  // Closed by hand because a destructor could not report the error.
  if (::close(fd.Release()) != 0) return Errno();
  return nullptr;
}

Err makeKey(const std::string& path) {
  auto [key, err] = utils::RandStr(kKeyLength);
  // Returned without a wrapper, before any file is created.
  if (err) return err;
  Key = key;
  if (Err werr = writeNew(path, key)) return Wrap<WriteError>(werr, kKeyFailed);
  return nullptr;
}

}  // namespace

Err Init() {
  const std::string path = utils::GetAuthPath();
  auto [stored, err] = readStored(path);
  if (err) return err;
  // An empty key stands for a missing, blank or refused file alike; present tells whether there is
  // something to unlink.
  if (!stored.key.empty()) {
    Key = std::move(stored.key);
    return nullptr;
  }
  if (stored.present && ::unlink(path.c_str()) != 0) return Wrap<WriteError>(Errno(), kResetFailed);
  return makeKey(path);
}

}  // namespace quorin::auth
