// Foundation helpers: random text and identifiers, fixed paths, files and
// the pid file, tool runs and plain-text HTTP failure replies, the DNS
// settings in the system configuration store, and the network reset.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/command/command.h"
#include "service/errortypes/errortypes.h"

namespace quorin::web {
class Context;
}

namespace quorin::utils {

struct CommandErrorTag;
struct IoErrorTag;
using CommandError = errortypes::Kind<CommandErrorTag>;
using IoError = errortypes::Kind<IoErrorTag>;

// ---- Random text and identifiers (random.cpp) ----

// The secure source behind every random value; replaceable so that tests
// can make it fail. Returns null on success.
using RandomSource = std::function<Err(std::span<unsigned char>)>;
// Installs a source and gives the previous one.
RandomSource SetRandomSource(RandomSource source);

[[nodiscard]] std::pair<std::string, Err> RandBytes(std::size_t n);
[[nodiscard]] std::pair<std::string, Err> RandStr(std::size_t n);
[[nodiscard]] std::pair<std::string, Err> RandStrComplex(std::size_t n);
// 32 lowercase hex digits; a failing source raises Panic carrying IoError.
std::string Uuid();
std::string FilterStr(std::string_view input);

// ---- Fixed paths (paths.cpp) ----
// The operations without an error result raise Panic carrying IoError, and
// in development mode create the development directory they lie in.

// The directory of argument 0 as started, made absolute, links not resolved;
// raises Panic carrying the system error.
std::string GetRootDir();
std::string GetAuthPath();
std::string GetLogPath();
std::string GetLogPath2();
std::string GetPidPath();
// The directory of the records of the OpenVPN runs under way; not prepared.
std::string GetRunsPath();
std::string GetPrflTempFilesPath();

// ---- Per-connection directory (tempdir.cpp) ----

// The per-connection directory as prepared and opened. Files made through it
// are created by descriptor, so nothing planted at a path is followed.
class TempDir {
 public:
  TempDir() = default;
  TempDir(std::string path, command::Fd dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  const std::string& Path() const { return path_; }
  int Fd() const { return dir_.Get(); }
  // Path() joined with name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Replaces the entry name (a plain file name) with a new file holding data:
  // removes what is there, creates it exclusively without following links
  // with mode (before the file-creation mask), writes it whole and closes it.
  // Errors as CreateWrite's, with the joined path.
  [[nodiscard]] Err CreateWrite(const std::string& name, std::string_view data, mode_t mode) const;

 private:
  std::string path_;
  command::Fd dir_;
};

// Development mode only: creates the development "tmp" directory.
[[nodiscard]] Err InitTempDir();
// Prepares the directory (production: /tmp/quorin, a 0700 directory of this
// user; any other entry there is swapped out for a new directory in one step
// and then removed; preparations are serialised) and opens it. The path is
// set also on failure.
[[nodiscard]] std::pair<TempDir, Err> OpenTempDir();
// OpenTempDir's path and error.
[[nodiscard]] std::pair<std::string, Err> GetTempDir();

// ---- Files (files.cpp) ----

[[nodiscard]] std::pair<bool, Err> ExistsDir(const std::string& path);
[[nodiscard]] Err ExistsMkdir(const std::string& path, mode_t mode);
[[nodiscard]] std::pair<command::Fd, Err> Create(const std::string& path, mode_t mode);
[[nodiscard]] Err CreateWrite(const std::string& path, std::string_view data, mode_t mode);
// The whole content of a regular file, or the errno of the failure. Anything
// but a regular file (a planted FIFO, say) is refused with EINVAL, never
// waited on.
std::pair<std::string, int> ReadFile(const std::string& path);
// Lexical clean-up of a path: no "." or ".." parts, no doubled or trailing slash.
std::string CleanPath(const std::string& path);

// ---- Rotated logs (rotate.cpp) ----

// Appends data to the log at path (created with mode when missing). A log of
// limit bytes or more first moves to rotated, replacing the one older
// generation. Safe against other processes appending to the same log.
// Failure messages begin with component ("logger", "sprofile").
[[nodiscard]] Err AppendRotated(const std::string& path, const std::string& rotated, std::string_view data, mode_t mode,
                  off_t limit, const char* component);

// ---- Pid file (pid.cpp) ----

// Writes this process's id to the pid file; an earlier instance of this
// program recorded there gets SIGINT and the call pauses 2 s.
[[nodiscard]] Err PidInit();

// ---- Other processes (process.cpp) ----

// What tells a process apart from a later one given the same pid: when it
// started (clock ticks since boot) and the executable it runs.
struct ProcessIdentity {
  std::uint64_t startTime = 0;
  std::string exe;
  bool operator==(const ProcessIdentity&) const = default;
};
// What pid shows now; none when no running process has it (one that has
// ended and is not yet reaped shows no executable).
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid);
// The path of pid's executable, also once the file was replaced; empty when
// it cannot be read.
std::string ExecutablePath(pid_t pid);

// A process held by a descriptor: signals reach the process opened, never a
// later one that took over its pid.
class PinnedProcess {
 public:
  // Holds pid when it runs and expected recognises it, asked after opening
  // so that the answer is about the process held; otherwise holds nothing.
  static PinnedProcess Open(pid_t pid, const std::function<bool(pid_t)>& expected);
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // False when it has ended, holds nothing, or the signal failed.
  bool Signal(int sig) const;
  // Whether it has ended by deadline; at once when it holds nothing.
  bool EndedBy(std::chrono::steady_clock::time_point deadline) const;

 private:
  command::Fd fd_;
};

// ---- Tool runs and HTTP failure replies (exec.cpp, http.cpp) ----

[[nodiscard]] std::pair<std::string, Err> ExecOutput(const std::string& name, const std::vector<std::string>& args);
std::string GetStatusMessage(int code);
void AbortWithStatus(web::Context& c, int code);
void AbortWithError(web::Context& c, int code, Err err);

// ---- Time (clock.cpp) ----

// Monotonic time that keeps counting while the machine sleeps, so that
// "elapsed since" rules see a wake.
struct MonoClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Cuts pauses short: once set, every pause made on it, under way or later,
// ends at once. Set only once.
class Interrupt {
 public:
  void Set();
  bool IsSet() const;
  // Real-time waits, for the clocks: until set, or for at most duration;
  // true when set.
  bool WaitFor(std::chrono::nanoseconds duration) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// Where the whole service reads the time and pauses; replaced as one so that
// tests run the timing rules on a fake clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Mono() = 0;
  virtual WallTime Wall() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
  // A pause that interrupt cuts short; true when it lasted its whole time.
  virtual bool Pause(std::chrono::nanoseconds duration, const Interrupt& interrupt) = 0;
};
// Installs a clock (null: the system's) and gives the previous one.
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock);
// Monotonic time, for every "elapsed since" rule.
MonoTime MonoNow();
// Wall time, only where a Unix time is stored or sent.
WallTime WallNow();
void Sleep(std::chrono::nanoseconds duration);
// The service's timers: a pause for duration unless interrupt is set first
// or meanwhile; true when the whole time passed.
bool Pause(std::chrono::nanoseconds duration, const Interrupt& interrupt);

// ---- Task guard (guard.cpp) ----

// Runs a background task. An exception escaping it is logged at Error level
// as message with the fields "stack" and "panic" and ends the process with
// status 2.
void RunGuarded(const std::string& message, const std::function<void()>& task);

// ---- Owned background tasks (tasks.cpp) ----

// Owns threads from their start until they are joined, each run under the
// guard of message. A thread that has ended is joined by the next start or
// by JoinAll, so its end, thread-local clean-up included, is always waited
// for.
class TaskOwner {
 public:
  explicit TaskOwner(std::string guard);
  void Start(std::function<void()> task);
  // Returns once every task started so far has ended.
  void JoinAll();

 private:
  void joinEndedLocked();

  const std::string guard_;
  std::mutex lock_;
  std::condition_variable endedChanged_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;  // their task is done, not yet joined
};

// ---- DNS settings in the system configuration store (scutil.cpp, dns.cpp, dns_cache.cpp) ----
// typ is the store's domain, "State" or "Setup"; key paths begin with "/".
// A tool run that fails gives CommandError "utils: Failed to exec scutil".
// A missing key is no error: its text holds "No such key".

// The tool's answer for one key, trimmed.
[[nodiscard]] std::pair<std::string, Err> GetScutilKey(const std::string& typ, const std::string& key);
[[nodiscard]] Err RemoveScutilKey(const std::string& typ, const std::string& key);
// Copies the dictionary of src to dst within the domain typ.
[[nodiscard]] Err CopyScutilKey(const std::string& typ, const std::string& src, const std::string& dst);
// The primary network service's id; waits up to about 20 s for one to exist.
[[nodiscard]] std::pair<std::string, Err> GetScutilService();
// Saves the primary service's DNS under the restore keys unless the VPN's is
// applied.
[[nodiscard]] Err BackupScutilDns();
// Puts the saved DNS back where the VPN's is applied, then flushes the DNS
// cache; with nothing saved it does neither.
[[nodiscard]] Err RestoreScutilDns();
// Copies the State dictionary src onto the primary service's State and Setup
// DNS, then flushes the DNS cache.
[[nodiscard]] Err CopyScutilDns(const std::string& src);
// The connection ids of the VPN's connection keys, in listing order.
[[nodiscard]] std::pair<std::vector<std::string>, Err> GetScutilConnIds();
// Removes every VPN key of the State domain but the restore keys.
[[nodiscard]] Err ClearScutilKeys();
// Flushes the DNS cache now, and three more times 1 s apart in the
// background; returns after the first.
void ClearDNSCache();
// For the shutdown: cuts the background flushes short and waits for them.
void EndDNSCacheFlushes();

// ---- Network reset (reset.cpp) ----

// Switches to a scratch network location and back, flushing routes after
// each switch; one reset at a time. Failures go only to the log.
void ResetNetworking();

}  // namespace quorin::utils
