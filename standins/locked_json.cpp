/*
 * Keeps a JSON state file consistent between processes: the constructor takes a lock that lasts as
 * long as the object, Read parses the file and Write replaces it whole. A change must read and
 * write through one Exclusive object, or an update made in between is lost. The lock sits on a
 * separate .lock file because rename swaps the JSON file, and a lock on the old one would not hold
 * back a process that opens the new one.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standins/standins.h"

namespace quorin::standins {

namespace {

[[noreturn]] void failErrno(const std::string& what, const std::filesystem::path& path) {
  throw Failure(what + " " + path.string() + ": " + std::strerror(errno));
}

void writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno("cannot write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LockedJson::LockedJson(std::string_view name, Mode mode) {
  const auto dir = StateDir();
  path_ = dir / (std::string(name) + ".json");
  const auto lockPath = dir / (std::string(name) + ".lock");
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lockFd_ < 0) failErrno("cannot open", lockPath);
  int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(lockFd_, op) != 0) {
    if (errno != EINTR) {
      ::close(lockFd_);
      failErrno("cannot lock", lockPath);
    }
  }
}

// Closing the descriptor releases the flock; the .lock file itself stays.
LockedJson::~LockedJson() { ::close(lockFd_); }

std::optional<nlohmann::json> LockedJson::Read() const {
  auto text = ReadFileIfExists(path_);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad text yields a discarded value, which the next line turns into
  // a Failure.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) throw Failure("corrupt state file " + path_.string());
  return value;
}

void LockedJson::Write(const nlohmann::json& value) const {
  auto tmp = path_;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) failErrno("cannot create", tmp);
  try {
    writeAll(fd, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", tmp);
  } catch (const Failure&) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) failErrno("cannot write", tmp);
  // The temporary file lies in the same directory, so the rename is atomic and the old text stays
  // in place until the new one is complete.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // unlink may change errno, and the message needs the one from rename.
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    failErrno("cannot replace", path_);
  }
}

}  // namespace quorin::standins
