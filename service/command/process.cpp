#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "service/command/command.h"
#include "service/command/deadline.h"

namespace quorin::command {
namespace {
ExitStatus fromWaitStatus(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// The C library's own declaration lacks C linkage in C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
}  // namespace

std::string ExitStatus::Text() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) {
    const char* description = ::sigdescr_np(signal);
    return description ? fmt::format("signal: {}", description) : fmt::format("signal: {}", signal);
  }
  return "exit status unknown";
}

std::pair<std::shared_ptr<Process>, Err> Process::Adopt(pid_t pid) {
  Fd pidfd(pidfdOpen(pid));
  Err err = pidfd ? nullptr : errortypes::Errno();
  std::shared_ptr<Process> process(new Process(pid, std::move(pidfd)));
  if (err) return {nullptr, err};
  return {std::move(process), nullptr};
}

// Nobody waits for this child any more. SIGKILL cannot be caught, so the
// reap waits only for the kernel to end it: no thread needed to reap later.
Process::~Process() {
  if (reaped_) return;
  Signal(SIGKILL);
  reap();
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  return !reaped_ && ::kill(pid_, sig) == 0;
}

ExitStatus Process::Wait() {
  endsBy(std::nullopt);
  return reap();
}

std::optional<ExitStatus> Process::WaitUntil(Clock::time_point deadline) {
  if (!endsBy(deadline)) return std::nullopt;
  return reap();
}

// Waits without reaping, so that Signal can run meanwhile and the pid stays
// ours until reap.
bool Process::endsBy(std::optional<Clock::time_point> deadline) const {
  for (;;) {
    pollfd fd{pidfd_.Get(), POLLIN, 0};
    int ready = ::poll(&fd, 1, pollTimeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

// The one place a child is reaped. Blocks only until the child ends: callers
// come here once it has ended or has been killed.
ExitStatus Process::reap() {
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got == pid_) status_ = fromWaitStatus(status);
  reapedChanged_.notify_all();
  return status_;
}

ExitStatus Process::WaitExit() const {
  std::unique_lock lock(mu_);
  reapedChanged_.wait(lock, [&] { return reaped_; });
  return status_;
}

std::optional<ExitStatus> Process::WaitExit(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  if (!reapedChanged_.wait_until(lock, deadline, [&] { return reaped_; })) return std::nullopt;
  return status_;
}

bool Process::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

}  // namespace quorin::command
