#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "service/command/command.h"
#include "service/command/deadline.h"

namespace quorin::command {
namespace {

// A child that exits before reading all its input makes our write fail with
// EPIPE; the SIGPIPE that comes with it is kept blocked in this thread and
// consumed, so it never reaches the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void ConsumePending() {
    timespec none{};
    while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

Err timedOut(std::chrono::milliseconds timeout) {
  if (timeout % std::chrono::seconds(1) == std::chrono::milliseconds(0)) {
    return errortypes::Foreign(
        fmt::format("timed out after {}", std::chrono::duration_cast<std::chrono::seconds>(timeout)));
  }
  return errortypes::Foreign(fmt::format("timed out after {}", timeout));
}

Err overCap(std::size_t cap) {
  constexpr std::size_t mib = 1 << 20;
  if (cap % mib == 0) return errortypes::Foreign(fmt::format("output over {} MiB", cap / mib));
  return errortypes::Foreign(fmt::format("output over {} bytes", cap));
}

void feed(Fd& in, std::string_view& input, SigpipeBlock& sigpipe) {
  ssize_t w = ::write(in.Get(), input.data(), input.size());
  int writeErrno = w < 0 ? errno : 0;
  if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
  if (writeErrno == EPIPE) sigpipe.ConsumePending();
  bool failed = w < 0 && writeErrno != EAGAIN && writeErrno != EINTR;
  if (input.empty() || failed) in.Reset();
}

// Keeps at most cap bytes; one byte more is the error.
Err drain(Fd& out, std::string& output, std::size_t cap) {
  char buffer[16384];
  ssize_t r = ::read(out.Get(), buffer, sizeof buffer);
  if (r > 0) {
    std::size_t got = static_cast<std::size_t>(r);
    std::size_t room = cap - std::min(cap, output.size());
    output.append(buffer, std::min(got, room));
    if (got > room) return overCap(cap);
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    out.Reset();
  }
  return nullptr;
}

// Feeds input and drains output together, so neither side can fill a pipe
// and wait on the other. Gives the limit the run went past, if any.
Err pump(Fd& in, std::string_view input, Fd& out, std::string& output, Process::Clock::time_point deadline,
         const RunOptions& options) {
  SigpipeBlock sigpipe;
  if (in) ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  if (in && input.empty()) in.Reset();
  while (in || out) {
    pollfd fds[2];
    nfds_t n = 0;
    if (in) fds[n++] = {in.Get(), POLLOUT, 0};
    if (out) fds[n++] = {out.Get(), POLLIN, 0};
    int ready = ::poll(fds, n, pollTimeout(deadline));
    if (ready == 0) return timedOut(options.timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Closing both ends lets the child end (EOF or EPIPE) instead of
      // blocking on a full pipe while we wait for it.
      in.Reset();
      out.Reset();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (in && fds[i].fd == in.Get()) {
        feed(in, input, sigpipe);
      } else if (out && fds[i].fd == out.Get()) {
        if (Err err = drain(out, output, options.outputCap)) return err;
      }
    }
  }
  return nullptr;
}

// Our pipe ends go first, so that a grandchild still holding the other ends
// is not left blocked on them.
void killAndReap(Cmd& cmd) {
  cmd.StdinPipe().Reset();
  cmd.StdoutPipe().Reset();
  cmd.Process()->Signal(SIGKILL);
  cmd.Process()->Wait();
}

}  // namespace

std::pair<std::string, Err> Run(Cmd& cmd, std::string_view input, RunOptions options) {
  const auto deadline = Process::Clock::now() + options.timeout;
  if (Err err = cmd.Start()) return {"", err};
  std::string output;
  Err limit;
  try {
    limit = pump(cmd.StdinPipe(), input, cmd.StdoutPipe(), output, deadline, options);
  } catch (...) {
    killAndReap(cmd);
    throw;
  }
  if (!limit) {
    if (std::optional<ExitStatus> status = cmd.Process()->WaitUntil(deadline)) {
      if (!status->Success()) return {std::move(output), errortypes::Foreign(status->Text())};
      return {std::move(output), nullptr};
    }
    limit = timedOut(options.timeout);
  }
  killAndReap(cmd);
  return {std::move(output), limit};
}

}  // namespace quorin::command
