// The one process facility of the service: every child it starts is built,
// spawned, signalled and reaped here.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/command/queue.h"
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
[[nodiscard]] std::pair<Pipe, Err> MakePipe();

// Writes all of data, retrying short writes and interruptions.
[[nodiscard]] Err WriteAll(int fd, std::string_view data);

// How the end of a run is described ("exit status 1", "signal: killed").
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
  std::string Text() const;
};

// A started child. Signals reach it only while it has not been reaped, so a
// reused pid is never signalled. One owner reaps it (Wait, WaitUntil); any
// other thread learns of the end through WaitExit, which never reaps. The
// last owner of a child never waited for kills and reaps it.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes over the child pid; a child that cannot be watched for its end is
  // killed and reaped at once, and the error given.
  [[nodiscard]] static std::pair<std::shared_ptr<Process>, Err> Adopt(pid_t pid);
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
  // Blocks until the reaping owner has reaped the child, and gives its
  // status; never waits on the pid itself, which may already be reused.
  ExitStatus WaitExit() const;
  // As WaitExit, but gives nothing when the child is not reaped by deadline.
  std::optional<ExitStatus> WaitExit(Clock::time_point deadline) const;
  bool Reaped() const;

 private:
  Process(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  bool endsBy(std::optional<Clock::time_point> deadline) const;
  ExitStatus reap();

  const pid_t pid_;
  // Readable once the child has ended; lets a wait have a deadline.
  const Fd pidfd_;
  mutable std::mutex mu_;
  mutable std::condition_variable reapedChanged_;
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

  // Make the standard-output or standard-error pipe before Start, so that a
  // failure is told apart from the other pipe's and from the start's; the
  // caller owns the read end given. Start closes the child's end on every
  // path: a reader meets end of file once the child has gone, and at once
  // when Start fails.
  [[nodiscard]] std::pair<Fd, Err> OpenStdoutPipe();
  [[nodiscard]] std::pair<Fd, Err> OpenStderrPipe();

  // Spawns the child with an empty signal mask and default dispositions.
  [[nodiscard]] Err Start();
  // The parent's ends of the pipes asked for; valid after Start.
  Fd& StdinPipe() { return stdin_; }
  Fd& StdoutPipe() { return stdout_; }
  Fd& StderrPipe() { return stderr_; }
  const std::shared_ptr<command::Process>& Process() const { return process_; }

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Args() const { return args_; }

 private:
  [[nodiscard]] std::pair<Fd, Err> openOutputPipe(Stream& how, Fd& childEnd);
  void closePipes();

  std::string name_;
  std::vector<std::string> args_;
  Fd stdin_, stdout_, stderr_;
  // Child ends of the pipes opened before Start.
  Fd childStdout_, childStderr_;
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
[[nodiscard]] std::pair<std::string, Err> Run(Cmd& cmd, std::string_view input = {}, RunOptions options = {});

// Cuts a child's output into lines: "\n" or "\r\n" removed, a line longer
// than the buffer given as pieces of up to kBufferSize bytes, empty lines
// skipped, a last line without line end still given. It owns its pipe end
// and closes it itself once it stops: closing a pipe under a blocked read
// wakes nothing on Linux, and the freed number is reused at once. Cancel and
// DrainUntil wake it through a descriptor of its own.
class LineReader {
 public:
  using Clock = Process::Clock;
  static constexpr std::size_t kBufferSize = 4096;

  [[nodiscard]] static std::pair<std::shared_ptr<LineReader>, Err> Open(Fd pipe);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, for the one thread that reads. Nothing once the output
  // has ended, the reader was cancelled or its drain is over; an error when a
  // read failed. The reader has stopped in all three cases.
  [[nodiscard]] std::pair<std::optional<std::string>, Err> Next();
  // Any thread: stop now; unread output is dropped.
  void Cancel();
  // Any thread, once the writer has ended: read on to end of file, waiting
  // for more output only until deadline. Then what the pipe holds is still
  // read (nothing written before the writer ended is lost), but no more:
  // a descendant that keeps the pipe open cannot hold the reader.
  void DrainUntil(Clock::time_point deadline);

 private:
  LineReader(Fd pipe, Fd wake) : pipe_(std::move(pipe)), wake_(std::move(wake)) {}
  std::optional<std::string> takeLine();
  std::optional<std::string> takeRest();
  [[nodiscard]] Err fill();
  [[nodiscard]] std::pair<std::size_t, Err> drainLeft();
  std::optional<Clock::time_point> drainDeadlineNow();
  [[nodiscard]] std::pair<bool, Err> waitReadable(std::optional<Clock::time_point> deadline);
  void stop();

  Fd pipe_;
  const Fd wake_;
  std::array<char, kBufferSize> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  // Bytes still to read once the drain deadline has passed.
  std::optional<std::size_t> drainBudget_;

  std::atomic<bool> cancelled_ = false;
  std::mutex mu_;
  std::optional<Clock::time_point> drainDeadline_;
};

}  // namespace quorin::command
