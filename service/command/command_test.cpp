/*
 * Tests the process facility against real children: how Run treats input, output, limits and
 * failures, what a child inherits from Start, and how a Process is signalled, waited for and
 * reaped. Simple runs go through runTool and runShell; tests that look at the child afterwards
 * build a Cmd of their own, since its Process outlives the run. Some tests change state of the
 * whole process, such as the allocation limit, the signal mask or the descriptor limit, and put it
 * back before they end, so they cannot share the process with tests running at the same time.
 */
#include "service/command/command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

namespace {
// While non-zero, allocations above this size fail: lets a test make Run
// throw midway through collecting output.
std::atomic<std::size_t> failAllocationsOver{0};
}  // namespace

// Replaces the allocator for the whole test program, so that the string growing inside Run meets
// the limit too. With the limit at 0 it behaves as usual.
void* operator new(std::size_t size) {
  std::size_t limit = failAllocationsOver.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) throw std::bad_alloc();
  // malloc(0) may give null, but operator new must give a valid pointer even for size 0, so one
  // byte is asked for.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the throwing form, so the limit holds here as well and the memory also comes from
// malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// The memory comes from malloc, so each form of delete replaced here must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorin::command {
namespace {
using namespace std::chrono_literals;

// Pipes standard input even when input is empty: the child then meets end of file once Run closes
// the pipe. Standard error stays Null, so a tool's complaints never mix with the output compared.
std::pair<std::string, Err> runTool(const std::string& name, std::vector<std::string> args,
                                    std::string_view input = {}) {
  Cmd cmd = Command(name, std::move(args));
  cmd.Stdin = Stream::Pipe;
  cmd.Stdout = Stream::Pipe;
  return Run(cmd, input);
}

std::pair<std::string, Err> runShell(const std::string& script, std::string_view input = {}) {
  return runTool("sh", {"-c", script}, input);
}

TEST(Run, FeedsInputAndCollectsOutputWithoutDeadlock) {
  // 4 MiB is far more than a pipe holds by default. cat stops reading once its own output pipe is
  // full, so writing all the input before reading would block both sides.
  std::string big(4 << 20, 'x');
  auto [out, err] = runShell("cat", big);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out.size(), big.size());
}

TEST(Run, ChildThatStopsReadingEarlyDoesNotHangOrKillUs) {
  std::string big(4 << 20, 'x');
  // The rest of the input meets a pipe without a reader. That write raises SIGPIPE, which by
  // default ends the writing process, here the test itself; Run must survive it and still report
  // success.
  auto [out, err] = runShell("head -c 10; exit 0", big);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, std::string(10, 'x'));
}

TEST(Run, FailureStatusIsTheErrorAndOutputIsKept) {
  auto [out, err] = runShell("echo partial; exit 3");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "exit status 3");
  EXPECT_EQ(out, "partial\n");
}

TEST(Run, StandardErrorJoinsTheCapturedOutput) {
  Cmd cmd = Command("sh", {"-c", "echo out; echo err >&2; echo out2"});
  cmd.Stdout = Stream::Pipe;
  cmd.Stderr = Stream::Stdout;
  auto [out, err] = command::Run(cmd);
  EXPECT_EQ(err, nullptr);
  // The order of the three lines shows that both streams share one pipe; two pipes joined later
  // could not promise it.
  EXPECT_EQ(out, "out\nerr\nout2\n");
}

TEST(Run, SignalledChildIsReportedAsSignal) {
  // $$ is the shell's own pid, so the direct child dies by the signal, not something it started.
  auto [out, err] = runShell("kill -KILL $$");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "signal: Killed");
}

// True once pid is neither running nor left as a zombie of ours.
bool goneForGood(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves a zombie in place, so the test does not do the reaping it is meant to check.
  // ECHILD means that no such child is left.
  bool notOurChild = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  // Signal 0 delivers nothing and only asks whether the pid exists. It still succeeds for a
  // zombie, so ESRCH proves more than that the child has ended.
  bool noProcess = ::kill(pid, 0) != 0 && errno == ESRCH;
  return notOurChild && noProcess;
}

struct LimitCase {
  std::string name;
  std::string script;
  std::size_t inputSize;
  RunOptions options;
  std::string error;  // empty for success
  // Output is kept when the run fails, so this is checked next to the error.
  std::size_t outputSize;
};

TEST(Run, ChildPastItsLimitsIsKilledAndReaped) {
  const RunOptions shortTime{.timeout = 200ms};
  const RunOptions smallCap{.timeout = 10s, .outputCap = 1000};
  // The sizes count what arrived before the kill: "early" and its line end make 6 bytes, "done"
  // makes 5. With a cap of 1000, the 1000th byte still passes, while a 1001st fails the run and
  // leaves 1000. In the grandchild case the shell exits at once, but sleep holds the write end, so
  // end of file does not come and the timeout ends the run.
  const LimitCase cases[] = {
      {"sleeps forever", "sleep 30", 0, shortTime, "timed out after 200ms", 0},
      {"whole seconds", "sleep 30", 0, {.timeout = 1s}, "timed out after 1s", 0},
      {"never reads its input", "sleep 30", 4 << 20, shortTime, "timed out after 200ms", 0},
      {"closes its output and hangs", "echo early; exec >&-; sleep 30", 0, shortTime, "timed out after 200ms", 6},
      {"grandchild keeps the output open", "sleep 30 & echo done", 0, shortTime, "timed out after 200ms", 5},
      {"answers exactly the cap", "head -c 1000 /dev/zero", 0, smallCap, "", 1000},
      {"answers one byte more", "head -c 1001 /dev/zero", 0, smallCap, "output over 1000 bytes", 1000},
      {"floods", "yes", 0, {.timeout = 10s, .outputCap = 1 << 20}, "output over 1 MiB", 1 << 20},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Command("sh", {"-c", c.script});
    cmd.Stdin = Stream::Pipe;
    cmd.Stdout = Stream::Pipe;
    const auto start = std::chrono::steady_clock::now();
    auto [out, err] = command::Run(cmd, std::string(c.inputSize, 'x'), c.options);
    // The 5 s allow for a slow machine, yet 200 ms + 5 s stays far below the 30 s of the sleeps: a
    // run that merely waited for them would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.options.timeout + 5s);
    EXPECT_EQ(err ? err->Text() : "", c.error);
    EXPECT_EQ(out.size(), c.outputSize);
    ASSERT_NE(cmd.Process(), nullptr);
    EXPECT_TRUE(cmd.Process()->Reaped());
    EXPECT_TRUE(goneForGood(cmd.Process()->Pid()));
  }
}

TEST(Run, DefaultsAreSixtySecondsAndSixteenMiB) {
  EXPECT_EQ(kRunTimeout, 60s);
  EXPECT_EQ(RunOptions{}.timeout, kRunTimeout);
  EXPECT_EQ(kRunOutputCap, 16u << 20);
  EXPECT_EQ(RunOptions{}.outputCap, kRunOutputCap);
}

TEST(Run, DefaultCapStopsAFlood) {
  auto [out, err] = runShell("yes");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "output over 16 MiB");
  EXPECT_EQ(out.size(), kRunOutputCap);
}

TEST(Run, ExceptionWhileCollectingLeavesNoChild) {
  Cmd cmd = Command("yes", {});
  cmd.Stdout = Stream::Pipe;
  // With the cap at SIZE_MAX only the allocator can stop the flood: the throw comes when the
  // output needs a block above 1 MiB, while yes is still writing.
  failAllocationsOver = 1 << 20;
  EXPECT_THROW(command::Run(cmd, {}, RunOptions{.outputCap = SIZE_MAX}), std::bad_alloc);
  // Lifted before the remaining checks, so that later allocations and tests are not affected.
  failAllocationsOver = 0;
  ASSERT_NE(cmd.Process(), nullptr);
  EXPECT_TRUE(goneForGood(cmd.Process()->Pid()));
}

TEST(Start, NameMissingFromPathFailsWithoutStarting) {
  Cmd cmd = Command("quorin-no-such-tool", {});
  Err err = cmd.Start();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "exec: \"quorin-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(cmd.Process(), nullptr);
}

TEST(Start, MissingAbsolutePathFails) {
  Cmd cmd = Command("/nonexistent/tool", {});
  Err err = cmd.Start();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("/nonexistent/tool"));
}

TEST(Start, ChildGetsEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // Changes the parent first: a blocked mask and ignored signals pass through exec, so a child
  // with none shows that Start reset them.
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  auto [out, err] = runTool("grep", {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"});
  // Put back before the first ASSERT, which would leave the test and pass the changed signals on
  // to later ones.
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(err, nullptr);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  // Only the classic signals: the C library reserves two realtime ones.
  constexpr unsigned long long kClassic = (1ULL << 31) - 1;
  // Signal n is bit n - 1 of these masks, so kClassic covers signals 1 to 31.
  EXPECT_EQ(blocked & kClassic, 0u);
  EXPECT_EQ(ignored & kClassic, 0u);
}

TEST(Start, OnlyTheStandardStreamsReachTheChild) {
  // Two more descriptors open in the parent, which must not appear in the child's list.
  auto [pipe, pipeErr] = MakePipe();
  ASSERT_EQ(pipeErr, nullptr);
  // ls itself holds one more descriptor: the directory it lists.
  auto [out, err] = runTool("ls", {"/proc/self/fd"});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(Process, SignalledOnlyUntilReaped) {
  Cmd cmd = Command("sleep", {"30"});
  ASSERT_EQ(cmd.Start(), nullptr);
  auto process = cmd.Process();
  EXPECT_TRUE(process->Signal(SIGINT));
  ExitStatus status = process->Wait();
  EXPECT_EQ(status.signal, SIGINT);
  EXPECT_TRUE(process->Reaped());
  EXPECT_FALSE(process->Signal(SIGKILL));
  // The child is gone by now, so this answer can only be the status stored by the first Wait.
  EXPECT_EQ(process->Wait().signal, SIGINT);
}

TEST(Process, WaitUntilGivesNothingWhileTheChildRuns) {
  Cmd cmd = Command("sleep", {"30"});
  ASSERT_EQ(cmd.Start(), nullptr);
  auto process = cmd.Process();
  EXPECT_EQ(process->WaitUntil(std::chrono::steady_clock::now() + 50ms), std::nullopt);
  EXPECT_FALSE(process->Reaped());
  EXPECT_TRUE(process->Signal(SIGKILL));
  std::optional<ExitStatus> status = process->WaitUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, LastOwnerOfAChildNeverWaitedForKillsAndReapsIt) {
  pid_t pid = 0;
  std::shared_ptr<Process> kept;
  {
    Cmd cmd = Command("sleep", {"30"});
    ASSERT_EQ(cmd.Start(), nullptr);
    pid = cmd.Process()->Pid();
    kept = cmd.Process();
  }
  // The Cmd is gone, but kept still owns the child. Signal gives false for a reaped child, so
  // success shows that it was not killed with the Cmd.
  EXPECT_TRUE(kept->Signal(0));
  kept.reset();
  EXPECT_TRUE(goneForGood(pid));
}

TEST(Process, SignalRacingTheReapIsSafe) {
  Cmd cmd = Command("sh", {"-c", "exit 0"});
  ASSERT_EQ(cmd.Start(), nullptr);
  auto process = cmd.Process();
  std::thread waiter([&] { EXPECT_TRUE(process->Wait().Success()); });
  while (!process->Reaped()) {
    // The result is not checked: the reap may come between the loop's test and this call, and both
    // answers are then right.
    process->Signal(0);
    std::this_thread::yield();
  }
  waiter.join();
}

// Waits, without reaping, until the child has ended.
void awaitZombie(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Process, WaitExitLearnsTheEndFromTheOneReap) {
  // The shell blocks in read until its input closes, so it is certain to be running at the first
  // check, without relying on a sleep.
  Cmd cmd = Command("sh", {"-c", "read line; exit 7"});
  cmd.Stdin = Stream::Pipe;
  ASSERT_EQ(cmd.Start(), nullptr);
  auto process = cmd.Process();
  EXPECT_EQ(process->WaitExit(Process::Clock::now() + 20ms), std::nullopt);

  // Sized before the threads start: each writes its own element through a reference, which growing
  // the vector would break.
  std::vector<ExitStatus> seen(3);
  std::vector<std::thread> watchers;
  for (ExitStatus& status : seen) watchers.emplace_back([&] { status = process->WaitExit(); });
  cmd.StdinPipe().Reset();
  awaitZombie(process->Pid());
  // Ended but not reaped: the watchers wait for the reaper, not for the pid.
  EXPECT_EQ(process->WaitExit(Process::Clock::now() + 20ms), std::nullopt);
  EXPECT_FALSE(process->Reaped());

  EXPECT_EQ(process->Wait().code, 7);
  for (std::thread& watcher : watchers) watcher.join();
  for (const ExitStatus& status : seen) {
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 7);
  }
  // The deadline is already due, but the child has been reaped, so the status is given without a
  // wait.
  std::optional<ExitStatus> late = process->WaitExit(Process::Clock::now());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->code, 7);
}

// A child of ours that takes the pid of one already reaped: clone3 with
// set_tid, which the sandbox's own PID namespace allows.
pid_t forkWithPid(pid_t pid) {
  // set_tid holds one pid for each nested PID namespace, innermost first; a size of 1 sets it in
  // the current one only.
  pid_t tid[] = {pid};
  clone_args args{};
  // Makes the new process an ordinary child, which waitpid can reap without special flags.
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(tid);
  args.set_tid_size = 1;
  long got = ::syscall(SYS_clone3, &args, sizeof args);
  // No stack was given, so the child goes on here with a copy of the parent's memory, as after
  // fork. It stays in raw system calls and never returns into the test.
  if (got == 0) {
    ::syscall(SYS_pause);
    ::syscall(SYS_exit, 0);
  }
  return static_cast<pid_t>(got);
}

TEST(Process, ReusedPidIsNeitherWaitedForNorSignalled) {
  Cmd cmd = Command("sh", {"-c", "exit 3"});
  ASSERT_EQ(cmd.Start(), nullptr);
  auto process = cmd.Process();
  ASSERT_EQ(process->Wait().code, 3);
  // Works only after the Wait above: a zombie still holds its pid, and the kernel refuses one in
  // use.
  pid_t impostor = forkWithPid(process->Pid());
  if (impostor < 0) GTEST_SKIP() << "cannot choose a pid here: " << std::strerror(errno);
  ASSERT_EQ(impostor, process->Pid());

  std::optional<ExitStatus> status = process->WaitExit(Process::Clock::now() + 1s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(process->Signal(SIGKILL));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(impostor), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  // With WNOHANG, waitid succeeds and leaves si_pid at 0 when the child exists but has not ended.
  // So the impostor was neither killed by Signal nor reaped by WaitExit.
  EXPECT_EQ(info.si_pid, 0) << "the impostor has ended";

  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

// Gives the text read up to end of file, or nothing when the end does not
// come within 5 s.
std::optional<std::string> readToEnd(int fd) {
  std::string out;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // poll also reports a hang-up when the last writer closes, so end of file wakes it and read
    // then gives 0. The 5 s start anew for each piece.
    if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return got == 0 ? std::optional(out) : std::nullopt;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(Start, OpenedPipesEndWithTheChildAndAtOnceWhenTheStartFails) {
  struct Case {
    std::string name, program;
    bool starts;
    std::string out, err;
  };
  const Case cases[] = {
      {"child writes both", "/bin/sh", true, "to out\n", "to err\n"},
      {"start fails", "/nonexistent/openvpn", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Command(c.program, {"-c", "echo to out; echo to err >&2"});
    auto [out, outErr] = cmd.OpenStdoutPipe();
    auto [err, errErr] = cmd.OpenStderrPipe();
    ASSERT_EQ(outErr, nullptr);
    ASSERT_EQ(errErr, nullptr);
    EXPECT_EQ(cmd.Start() == nullptr, c.starts);
    // Reading one pipe to its end before the other works because the few bytes on standard error
    // fit in its pipe; a child with more to say would block.
    EXPECT_EQ(readToEnd(out.Get()), c.out);
    EXPECT_EQ(readToEnd(err.Get()), c.err);
    if (c.starts) {
      EXPECT_TRUE(cmd.Process()->Wait().Success());
    }
  }
}

int highestOpenFd() {
  int highest = 0;
  // The iterator's own descriptor is counted too, which can only raise the result; the caller
  // needs no more than an upper bound.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Room for one pipe only: the standard-output pipe is made, the
// standard-error pipe fails on its own, before anything starts.
TEST(Start, EachOutputPipeFailsOnItsOwn) {
  // The undefined-behaviour checker needs a pipe to look at an object's type
  // the first time it meets it: it meets this error's type here, while it can.
  Err seenBefore = errortypes::Errno(EMFILE);
  Err copied = seenBefore;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Descriptor numbers must stay below the limit, so this leaves few to fill. Only the soft limit
  // changes, since an unprivileged process could not raise the hard one again.
  low.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> filler;
  // Ends at the first open that fails, whose empty Fd is stored as well.
  while (filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
  }
  // Drops that empty Fd and two open ones. For example, 20 successful opens give 21 elements; 18
  // remain and two numbers are free, just enough for one pipe.
  filler.resize(filler.size() - 3);

  Cmd cmd = Command("true", {});
  auto [out, outErr] = cmd.OpenStdoutPipe();
  auto [err, errErr] = cmd.OpenStderrPipe();
  // Given back before Start, which needs descriptors of its own for /dev/null and for watching the
  // child.
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(outErr, nullptr);
  EXPECT_TRUE(out);
  ASSERT_NE(errErr, nullptr);
  EXPECT_EQ(errErr->Text(), std::generic_category().message(EMFILE));
  EXPECT_FALSE(err);
  // The failed call left Stderr at Null, so the command still starts with the one pipe it got.
  EXPECT_EQ(cmd.Start(), nullptr);
  EXPECT_TRUE(cmd.Process()->Wait().Success());
}

}  // namespace
}  // namespace quorin::command
