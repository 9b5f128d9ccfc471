#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "service/command/command.h"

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

// Feeds input and drains output together, so neither side can fill a pipe
// and wait on the other.
void pump(Fd& in, std::string_view input, Fd& out, std::string& output) {
  SigpipeBlock sigpipe;
  if (in) ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  if (in && input.empty()) in.Reset();
  char buffer[16384];
  while (in || out) {
    pollfd fds[2];
    nfds_t n = 0;
    if (in) fds[n++] = {in.Get(), POLLOUT, 0};
    if (out) fds[n++] = {out.Get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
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
        ssize_t w = ::write(in.Get(), input.data(), input.size());
        int writeErrno = w < 0 ? errno : 0;
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if (writeErrno == EPIPE) sigpipe.ConsumePending();
        bool failed = w < 0 && writeErrno != EAGAIN && writeErrno != EINTR;
        if (input.empty() || failed) in.Reset();
      } else if (out && fds[i].fd == out.Get()) {
        ssize_t r = ::read(out.Get(), buffer, sizeof buffer);
        if (r > 0) {
          output.append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          out.Reset();
        }
      }
    }
  }
}

}  // namespace

std::pair<std::string, Err> Run(Cmd& cmd, std::string_view input) {
  if (Err err = cmd.Start()) return {"", err};
  std::string output;
  pump(cmd.StdinPipe(), input, cmd.StdoutPipe(), output);
  ExitStatus status = cmd.Process()->Wait();
  if (!status.Success()) return {std::move(output), errortypes::Foreign(status.Text())};
  return {std::move(output), nullptr};
}

}  // namespace quorin::command
