#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "service/constants/constants.h"
#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using ::testing::HasSubstr;
using testing_helpers::ModeOf;
using testing_helpers::ReadAll;
using testing_helpers::WriteText;
using Clock = std::chrono::steady_clock;

constexpr const char* kPidPath = "/var/run/quorin.pid";
// Has to match the pause in pid.cpp: a takeover lasts at least 2 s, and a run without one must
// stay under half of that, 1 s.
constexpr auto kPause = std::chrono::seconds(2);

// An earlier instance: announces itself, then waits for SIGINT.
TEST(Helper, WaitsForSigint) {
  if (!testing_helpers::InHelperMode("sigint")) GTEST_SKIP() << "helper process only";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Blocked before READY is printed, so a SIGINT arriving at once stays pending for sigtimedwait
  // instead of killing the helper.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  std::cout << "\nREADY\n" << std::flush;
  timespec limit{30, 0};
  if (::sigtimedwait(&set, nullptr, &limit) == SIGINT) std::cout << "\nGOT SIGINT\n" << std::flush;
}

class PidInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constants::Development = false;
    std::filesystem::remove(kPidPath);
  }
  static std::string ownPid() { return std::to_string(::getpid()); }
  // Runs PidInit, expecting success; gives how long it took.
  static Clock::duration timedPidInit() {
    auto start = Clock::now();
    Err err = PidInit();
    // The text after << is evaluated only on a mismatch, so a null err is not dereferenced.
    EXPECT_EQ(err, nullptr) << err->Text();
    return Clock::now() - start;
  }
  static void expectOwnPidRecorded() {
    EXPECT_EQ(ReadAll(kPidPath), ownPid());
    EXPECT_EQ(ModeOf(kPidPath), 0644u);
  }
};

TEST_F(PidInitTest, NothingToTakeOver) {
  pid_t reaped = 0;
  {
    command::Cmd done("true", {});
    ASSERT_EQ(done.Start(), nullptr);
    // Waiting reaps the child, so the pid recorded later no longer belongs to it.
    done.Process()->Wait();
    reaped = done.Process()->Pid();
  }
  // None of these names an instance to interrupt: unusable text and the number too large for long
  // long parse to 0, zero and negative numbers are refused, and the process's own pid is excluded,
  // with or without blanks around it.
  const std::optional<std::string> recorded[] = {
      std::nullopt,
      "",
      " \n",
      "abc",
      "12x",
      "0",
      "-5",
      "-1",
      ownPid(),
      " " + ownPid() + "\n",
      "99999999999999999999",
      std::to_string(reaped),
  };
  for (const auto& content : recorded) {
    SCOPED_TRACE(content.value_or("(missing)"));
    if (content) WriteText(kPidPath, *content);
    EXPECT_LT(timedPidInit(), kPause / 2);
    expectOwnPidRecorded();
    std::filesystem::remove(kPidPath);
  }
}

TEST_F(PidInitTest, EarlierInstanceGetsSigintThenPause) {
  command::Cmd earlier =
      testing_helpers::StartHelper(testing_helpers::SelfExecutable(), "Helper.WaitsForSigint", "sigint");
  std::string out = testing_helpers::ReadUntil(earlier.StdoutPipe().Get(), "\nREADY\n");
  ASSERT_THAT(out, HasSubstr("READY"));
  WriteText(kPidPath, std::to_string(earlier.Process()->Pid()) + "\n");

  EXPECT_GE(timedPidInit(), kPause);
  expectOwnPidRecorded();
  out += testing_helpers::ReadToEnd(earlier.StdoutPipe().Get());
  EXPECT_TRUE(earlier.Process()->Wait().Success());
  EXPECT_THAT(out, HasSubstr("GOT SIGINT"));
}

// A file size limit of zero makes the write itself fail.
TEST_F(PidInitTest, FailedWriteSignalsNobody) {
  command::Cmd earlier =
      testing_helpers::StartHelper(testing_helpers::SelfExecutable(), "Helper.WaitsForSigint", "sigint");
  ASSERT_THAT(testing_helpers::ReadUntil(earlier.StdoutPipe().Get(), "\nREADY\n"), HasSubstr("READY"));
  WriteText(kPidPath, std::to_string(earlier.Process()->Pid()));

  // The helper was started and the pid file written beforehand, so neither meets the limit. Only
  // the soft limit drops, so it can be raised again, and SIGXFSZ is ignored because it would
  // otherwise end this process before write returns an error.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  Err err = PidInit();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);

  testing_helpers::ExpectError<errortypes::WriteError>(err, "utils: Failed to write pid");
  ASSERT_TRUE(earlier.Process()->Signal(SIGTERM)) << "the earlier instance was interrupted";
  // A SIGINT would have let the helper finish normally, so an end by SIGTERM shows that none was
  // sent.
  command::ExitStatus status = earlier.Process()->Wait();
  EXPECT_EQ(status.signal, SIGTERM) << status.Text();
}

TEST_F(PidInitTest, UnrelatedProcessIsNotSignalled) {
  command::Cmd unrelated("sleep", {"30"});
  ASSERT_EQ(unrelated.Start(), nullptr);
  // A live pid that PidInit must leave alone, since sleep runs from another executable.
  WriteText(kPidPath, std::to_string(unrelated.Process()->Pid()));

  EXPECT_LT(timedPidInit(), kPause / 2);
  expectOwnPidRecorded();
  ASSERT_TRUE(unrelated.Process()->Signal(SIGTERM));
  command::ExitStatus status = unrelated.Process()->Wait();
  EXPECT_EQ(status.signal, SIGTERM) << status.Text();
}

TEST_F(PidInitTest, UnreadablePidFileIsAReadErrorAndStays) {
  // A directory opens for reading but ReadFile refuses it with EINVAL, so PidInit returns before
  // its unlink.
  ASSERT_EQ(::mkdir(kPidPath, 0755), 0);
  testing_helpers::ExpectError<errortypes::ReadError>(PidInit(), std::string("utils: Failed to read ") + kPidPath);
  EXPECT_TRUE(std::filesystem::is_directory(kPidPath));
  ::rmdir(kPidPath);
}

// A process that was not there to hold has nothing to wait for.
TEST(PinnedProcess, HoldingNothingHasEndedAtOnce) {
  const PinnedProcess none = PinnedProcess::Open(::getpid(), [](pid_t) { return false; });
  ASSERT_FALSE(none);
  const auto start = Clock::now();
  EXPECT_TRUE(none.EndedBy(start + kPause));
  EXPECT_LT(Clock::now() - start, kPause / 2);
}

}  // namespace
}  // namespace quorin::utils
