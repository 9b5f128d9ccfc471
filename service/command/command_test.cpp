#include "service/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <thread>

namespace quorin::command {
namespace {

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
  std::string big(4 << 20, 'x');
  auto [out, err] = runShell("cat", big);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out.size(), big.size());
}

TEST(Run, ChildThatStopsReadingEarlyDoesNotHangOrKillUs) {
  std::string big(4 << 20, 'x');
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
  EXPECT_EQ(out, "out\nerr\nout2\n");
}

TEST(Run, SignalledChildIsReportedAsSignal) {
  auto [out, err] = runShell("kill -KILL $$");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "signal: Killed");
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
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  auto [out, err] = runTool("grep", {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"});
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(err, nullptr);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  // Only the classic signals: the C library reserves two realtime ones.
  constexpr unsigned long long kClassic = (1ULL << 31) - 1;
  EXPECT_EQ(blocked & kClassic, 0u);
  EXPECT_EQ(ignored & kClassic, 0u);
}

TEST(Start, OnlyTheStandardStreamsReachTheChild) {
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
  EXPECT_EQ(process->Wait().signal, SIGINT);
}

TEST(Process, SignalRacingTheReapIsSafe) {
  Cmd cmd = Command("sh", {"-c", "exit 0"});
  ASSERT_EQ(cmd.Start(), nullptr);
  auto process = cmd.Process();
  std::thread waiter([&] { EXPECT_TRUE(process->Wait().Success()); });
  while (!process->Reaped()) {
    process->Signal(0);
    std::this_thread::yield();
  }
  waiter.join();
}

}  // namespace
}  // namespace quorin::command
