#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "service/command/command.h"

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
}  // namespace

std::string ExitStatus::Text() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) {
    const char* description = ::sigdescr_np(signal);
    return description ? fmt::format("signal: {}", description) : fmt::format("signal: {}", signal);
  }
  return "exit status unknown";
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  return !reaped_ && ::kill(pid_, sig) == 0;
}

ExitStatus Process::Wait() {
  // Wait without reaping first, so that Signal can run meanwhile and the pid
  // stays ours until the reap below, under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got == pid_) status_ = fromWaitStatus(status);
  return status_;
}

bool Process::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

}  // namespace quorin::command
