#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/command/command.h"
#include "service/command/deadline.h"

namespace quorin::command {

std::pair<std::shared_ptr<LineReader>, Err> LineReader::Open(Fd pipe) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return {nullptr, errortypes::Errno()};
  return {std::shared_ptr<LineReader>(new LineReader(std::move(pipe), std::move(wake))), nullptr};
}

std::pair<std::optional<std::string>, Err> LineReader::Next() {
  if (cancelled_) stop();
  for (;;) {
    if (std::optional<std::string> line = takeLine()) return {std::move(line), nullptr};
    if (!pipe_) return {takeRest(), nullptr};
    if (Err err = fill()) {
      stop();
      return {std::nullopt, err};
    }
  }
}

void LineReader::Cancel() {
  cancelled_ = true;
  ::eventfd_write(wake_.Get(), 1);
}

void LineReader::DrainUntil(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (!drainDeadline_ || deadline < *drainDeadline_) drainDeadline_ = deadline;
  }
  ::eventfd_write(wake_.Get(), 1);
}

// The next complete line or full-buffer piece, empty lines skipped.
std::optional<std::string> LineReader::takeLine() {
  for (;;) {
    const char* begin = buffer_.data() + begin_;
    const char* end = buffer_.data() + end_;
    const char* lf = std::find(begin, end, '\n');
    if (lf == end) break;
    const char* lineEnd = lf > begin && lf[-1] == '\r' ? lf - 1 : lf;
    begin_ = static_cast<std::size_t>(lf - buffer_.data()) + 1;
    if (lineEnd > begin) return std::string(begin, lineEnd);
  }
  if (end_ - begin_ < kBufferSize) return std::nullopt;
  // A "\r\n" may straddle the cut: the "\r" waits for the next piece.
  std::size_t piece = buffer_[begin_ + kBufferSize - 1] == '\r' ? kBufferSize - 1 : kBufferSize;
  std::string line(buffer_.data() + begin_, piece);
  begin_ += piece;
  return line;
}

// The last line, without line end, once the pipe is closed.
std::optional<std::string> LineReader::takeRest() {
  if (begin_ == end_) return std::nullopt;
  std::string rest(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  return rest;
}

// Reads more into the buffer, or closes the pipe: at end of file, on cancel
// (dropping what is buffered) and once a drain is over.
Err LineReader::fill() {
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  for (;;) {
    if (cancelled_) {
      stop();
      return nullptr;
    }
    std::optional<Clock::time_point> deadline = drainDeadlineNow();
    std::size_t room = kBufferSize - end_;
    if (deadline && Clock::now() >= *deadline) {
      auto [left, err] = drainLeft();
      if (err) return err;
      if (left == 0) {
        pipe_.Reset();
        return nullptr;
      }
      room = std::min(room, left);
    } else {
      auto [readable, err] = waitReadable(deadline);
      if (err) return err;
      if (!readable) continue;
    }
    ssize_t got = ::read(pipe_.Get(), buffer_.data() + end_, room);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      if (drainBudget_) *drainBudget_ -= static_cast<std::size_t>(got);
      return nullptr;
    }
    if (got == 0) {
      pipe_.Reset();
      return nullptr;
    }
    if (errno != EINTR && errno != EAGAIN) return errortypes::Errno();
  }
}

// What the pipe held when the drain deadline passed, less what was read
// since: all of it written before the deadline.
std::pair<std::size_t, Err> LineReader::drainLeft() {
  if (!drainBudget_) {
    int waiting = 0;
    if (::ioctl(pipe_.Get(), FIONREAD, &waiting) != 0) return {0, errortypes::Errno()};
    drainBudget_ = static_cast<std::size_t>(waiting);
  }
  return {*drainBudget_, nullptr};
}

std::optional<LineReader::Clock::time_point> LineReader::drainDeadlineNow() {
  std::lock_guard lock(mu_);
  return drainDeadline_;
}

// False when woken, interrupted or past deadline: the caller looks again.
std::pair<bool, Err> LineReader::waitReadable(std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{pipe_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  if (::poll(fds, 2, pollTimeout(deadline)) < 0) {
    return {false, errno == EINTR ? nullptr : errortypes::Errno()};
  }
  if (fds[1].revents != 0) {
    eventfd_t ignored;
    ::eventfd_read(wake_.Get(), &ignored);
  }
  return {fds[0].revents != 0, nullptr};
}

void LineReader::stop() {
  pipe_.Reset();
  begin_ = end_ = 0;
}

}  // namespace quorin::command
