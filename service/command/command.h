// The one process facility of the service: every child it starts is built,
// spawned, signalled and reaped here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errortypes/errortypes.h"

namespace quorin::command {

// An owned file descriptor, closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  int Release();
  void Reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};
// Both ends close-on-exec.
std::pair<Pipe, Err> MakePipe();

// Writes all of data, retrying short writes and interruptions.
Err WriteAll(int fd, std::string_view data);

// How the end of a run is described ("exit status 1", "signal: killed").
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
  std::string Text() const;
};

// A started child. Signals reach it only while it has not been reaped, so a
// reused pid is never signalled. The last owner of a child never waited for
// kills and reaps it.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes over the child pid; a child that cannot be watched for its end is
  // killed and reaped at once, and the error given.
  static std::pair<std::shared_ptr<Process>, Err> Adopt(pid_t pid);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // False when the child has already been reaped or the signal failed.
  bool Signal(int sig);
  // Blocks until the child ends, then reaps it; later calls give the same
  // status.
  ExitStatus Wait();
  // As Wait, but gives nothing when the child still runs at deadline.
  std::optional<ExitStatus> WaitUntil(Clock::time_point deadline);
  bool Reaped() const;

 private:
  Process(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  bool endsBy(std::optional<Clock::time_point> deadline) const;
  ExitStatus reap();

  const pid_t pid_;
  // Readable once the child has ended; lets a wait have a deadline.
  const Fd pidfd_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

// Stdout is for standard error only: it goes where standard output goes, so
// a piped output carries both as one text.
enum class Stream { Null, Inherit, Pipe, Stdout };

// A command not yet started. A name without a slash is looked up on PATH.
class Cmd {
 public:
  Cmd(std::string name, std::vector<std::string> args);

  Stream Stdin = Stream::Null;
  Stream Stdout = Stream::Null;
  Stream Stderr = Stream::Null;

  // Spawns the child with an empty signal mask and default dispositions.
  Err Start();
  // The parent's ends of the pipes asked for; valid after Start.
  Fd& StdinPipe() { return stdin_; }
  Fd& StdoutPipe() { return stdout_; }
  Fd& StderrPipe() { return stderr_; }
  const std::shared_ptr<command::Process>& Process() const { return process_; }

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Args() const { return args_; }

 private:
  void closePipes();

  std::string name_;
  std::vector<std::string> args_;
  Fd stdin_, stdout_, stderr_;
  std::shared_ptr<command::Process> process_;
};

Cmd Command(std::string name, std::vector<std::string> args);

// A tool that hangs must not hold up its caller for ever, nor a flood of
// output exhaust memory.
inline constexpr std::chrono::seconds kRunTimeout{60};
inline constexpr std::size_t kRunOutputCap = 16 << 20;

struct RunOptions {
  std::chrono::milliseconds timeout = kRunTimeout;
  std::size_t outputCap = kRunOutputCap;
};

// Runs cmd to its end: feeds input to a piped stdin (closing it after), and
// collects a piped stdout, without deadlock when the child answers a lot or
// stops reading early. The error is the start failure or the failure status;
// a child still running after the timeout, or writing more than the cap, is
// killed and the run fails. The child is reaped on every path.
std::pair<std::string, Err> Run(Cmd& cmd, std::string_view input = {}, RunOptions options = {});

}  // namespace quorin::command
