#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/utils/tool_testing.h"
#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {
using namespace tool_testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kNetworksetup = "/usr/sbin/networksetup";
const std::string kStart = "utils: Reseting networking";
const std::string kStepError = "utils: Reset networking error";

// Each entry is the program's name without its directory, then its arguments, joined by tabs. The
// current location goes in unquoted and untrimmed, so it must arrive as one argument, blanks
// included.
std::vector<std::string> resetCalls(const std::string& current) {
  return {"networksetup\t-getcurrentlocation",
          "networksetup\t-createlocation\tquorin-reset",
          "route\t-n\tflush",
          "networksetup\t-switchtolocation\tquorin-reset",
          "route\t-n\tflush",
          "networksetup\t-switchtolocation\t" + current,
          "route\t-n\tflush",
          "networksetup\t-deletelocation\tquorin-reset"};
}

// Returns standard output with its final line break, which is why callers compare with the name
// plus "\n". args must not be empty, as its first element labels a failure.
std::string networksetup(const std::vector<std::string>& args) {
  command::Cmd cmd = command::Command(kNetworksetup, args);
  cmd.Stdout = command::Stream::Pipe;
  auto [out, err] = command::Run(cmd);
  EXPECT_EQ(err, nullptr) << args[0];
  return out;
}

// The location is created first because switching to one that does not exist fails.
void moveTo(const std::string& location) {
  networksetup({"-createlocation", location});
  networksetup({"-switchtolocation", location});
  ClearCalls();
}

// The error texts of the step failures logged, in order.
std::vector<std::string> stepErrors(const LogCapture& logs) {
  std::vector<std::string> errors;
  for (const Logged& entry : logs.Entries()) {
    if (entry.message != kStepError) continue;
    EXPECT_EQ(entry.level, log::Level::Error);
    // at() throws when the entry has no error field, so a missing one fails the test instead of
    // adding an empty text.
    errors.push_back(entry.fields.at("error"));
  }
  return errors;
}

// Puts a wrapper in front of the stand-in that writes a notice on standard
// error before every answer.
void noticeOnStandardError() {
  std::filesystem::rename(kNetworksetup, kNetworksetup + ".standin");
  WriteText(kNetworksetup, "#!/bin/bash\n"
                           "echo 'networksetup: a notice on standard error' >&2\n"
                           "exec " + kNetworksetup + ".standin \"$@\"\n");
  std::filesystem::permissions(kNetworksetup, std::filesystem::perms(0755));
}

class ResetTest : public SandboxTest {
 protected:
  // Resets from location (made current first) and expects the machine back
  // in it by its exact name, with the reset location gone.
  static void expectResetReturnsTo(const std::string& location) {
    SCOPED_TRACE("location '" + location + "'");
    // A fresh sandbox is already in "Automatic", and creating a location that exists is an error,
    // so the move is made only when needed.
    if (networksetup({"-getcurrentlocation"}) != location + "\n") moveTo(location);
    ClearCalls();
    LogCapture logs;
    ResetNetworking();
    // Compared before the two queries below add calls of their own.
    EXPECT_EQ(Calls(), resetCalls(location));
    EXPECT_THAT(logs.Messages(), ElementsAre(kStart));
    EXPECT_EQ(logs.Entries()[0].level, log::Level::Info);
    EXPECT_EQ(networksetup({"-getcurrentlocation"}), location + "\n");
    EXPECT_EQ(networksetup({"-listlocations"}).find("quorin-reset"), std::string::npos);
  }
};

TEST_F(ResetTest, SwitchesAwayAndBackToTheLocationByItsExactName) {
  // The last name begins and ends with blanks: trimming it anywhere on the way would make the
  // switch back miss its location.
  for (const char* location : {"Automatic", "Home Office (5 GHz)", "  Blank-edged Office  "}) {
    expectResetReturnsTo(location);
  }
}

TEST_F(ResetTest, NoticeOnStandardErrorIsNoPartOfTheLocation) {
  noticeOnStandardError();
  for (const char* location : {"Automatic", " Blank-edged Office "}) expectResetReturnsTo(location);
}

// A failing step is logged with its own error and the reset goes on.
TEST_F(ResetTest, FailingStepsAreLoggedAndTheRestStillRuns) {
  const std::string create = "utils: Failed to create network location\nexit status 1\n";
  const std::string set = "utils: Failed to set network location\nexit status 1\n";
  const std::string remove = "utils: Failed to delete network location\nexit status 1\n";
  // Every step runs whatever failed before it, so one fault can log several errors. If creation
  // fails, the switch to the reset location and its deletion fail as well, but the switch back
  // works: three errors.
  struct Case {
    const char* name;
    std::string failing;  // subcommands the stand-in fails
    bool resetLocationExists;
    std::vector<std::string> errors;
    bool resetLocationLeft;
  } cases[] = {
      // with no reset location, switching to it and deleting it fail too
      {"creation fails", "-createlocation\n", false, {create, set, remove}, false},
      {"reset location left from before", "", true, {create}, false},
      {"switches fail", "-switchtolocation\n", false, {set, set}, false},
      {"deletion fails", "-deletelocation\n", false, {remove}, true},
      {"every step fails", "-createlocation\n-switchtolocation\n-deletelocation\n", false,
       {create, set, set, remove}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kStandinState + "networksetup.json");
    if (c.resetLocationExists) networksetup({"-createlocation", "quorin-reset"});
    // Written after the set-up call above, so that the failures hit only the reset's own steps.
    WriteText(kStandinState + "networksetup.fail", c.failing);
    ClearCalls();
    LogCapture logs;
    ResetNetworking();
    EXPECT_EQ(Calls(), resetCalls("Automatic"));
    auto errors = stepErrors(logs);
    // The loop below indexes both lists together, so their sizes must agree first.
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], StartsWith(c.errors[i]));
    std::filesystem::remove(kStandinState + "networksetup.fail");
    EXPECT_EQ(networksetup({"-getcurrentlocation"}), "Automatic\n");
    EXPECT_EQ(networksetup({"-listlocations"}).find("quorin-reset") != std::string::npos, c.resetLocationLeft);
  }
}

TEST_F(ResetTest, UnreadableLocationIsLoggedAndNothingElseRuns) {
  // Without the current name there would be nothing to switch back to, so the reset must stop
  // before it changes anything.
  WriteText(kStandinState + "networksetup.fail", "-getcurrentlocation\n");
  LogCapture logs;
  ResetNetworking();
  EXPECT_THAT(Calls(), ElementsAre("networksetup\t-getcurrentlocation"));
  EXPECT_THAT(logs.Messages(), ElementsAre(kStart, kStepError));
  EXPECT_THAT(stepErrors(logs), ElementsAre(StartsWith("utils: Failed to get network location\nexit status 1\n")));
}

TEST_F(ResetTest, MachineAlreadyInTheResetLocationIsLeftThere) {
  moveTo("quorin-reset");
  LogCapture logs;
  ResetNetworking();
  EXPECT_THAT(Calls(), ElementsAre("networksetup\t-getcurrentlocation"));
  EXPECT_THAT(logs.Messages(), ElementsAre(kStart));
  EXPECT_EQ(networksetup({"-getcurrentlocation"}), "quorin-reset\n");
}

TEST_F(ResetTest, ConcurrentResetsRunOneAfterTheOther) {
  constexpr int resets = 4;
  std::vector<std::jthread> threads;
  for (int i = 0; i < resets; ++i) threads.emplace_back(ResetNetworking);
  // Destroying the jthreads joins them; only then is the record complete.
  threads.clear();
  // Four whole sequences end to end, 32 calls. Overlapping resets would mix their calls, or one
  // would find quorin-reset current and stop early.
  std::vector<std::string> expected;
  for (int i = 0; i < resets; ++i) {
    for (const std::string& call : resetCalls("Automatic")) expected.push_back(call);
  }
  EXPECT_THAT(Calls(), ElementsAreArray(expected));
}

TEST_F(ResetTest, StartIsLoggedBeforeWaitingForTheLock) {
  LogCapture logs;
  // Holding the reset's own lock stops it right after its first log line.
  std::unique_lock held(networkResetLock);
  std::jthread reset(ResetNetworking);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logs.Messages().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(logs.Messages(), ElementsAre(kStart));
  // Gives a reset that ignored the lock time to show up in the record.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(Calls(), IsEmpty());
  // Must come before the join, or the test and the reset would wait for each other for ever.
  held.unlock();
  reset.join();
  EXPECT_EQ(Calls(), resetCalls("Automatic"));
}

}  // namespace
}  // namespace quorin::utils
