/*
 * Moves ownership of descriptors between Fd objects, makes close-on-exec pipes, and writes a whole
 * buffer to a raw descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "service/command/command.h"

namespace quorin::command {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::pair<Pipe, Err> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Pipe{}, errortypes::Errno()};
  return {Pipe{Fd(fds[0]), Fd(fds[1])}, nullptr};
}

Err WriteAll(int fd, std::string_view data) {
  // One write may take only part of the data: each round drops the n bytes taken, and empty data
  // makes no write.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errortypes::Errno();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace quorin::command
