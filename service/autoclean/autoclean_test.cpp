/*
 * Tests the self-removal in helper processes, because a successful clean-up ends the process it
 * runs in. runHelper starts this same test binary with one Helper test, usually through a link at
 * the install location. The helper either exits with 0 from inside the check or prints marker
 * lines and exits with kReturned. The parent then compares status, output, recorded kextunload
 * calls and remaining paths. The Watcher tests run in the parent itself, on a fake clock where
 * time must pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/autoclean/autoclean.h"
#include "service/autoclean/internal.h"
#include "service/profile/engine_testing.h"
#include "service/utils/tool_testing.h"

namespace quorin::autoclean {
namespace {

namespace fs = std::filesystem;
namespace th = utils::testing_helpers;
using namespace utils::tool_testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kProgram = std::string(kInstallLocation) + "/quorin-service";
// Differs from 0, the clean-up's own exit status, and from 1, which a failed test run gives.
constexpr int kReturned = 3;  // a helper whose check came back

// Written by the fake OpenVPN and read by the parent test after the helper has ended.
const std::string kOpenvpnPid = "/var/tmp/openvpn.pid";

// Compared as a whole list, so the order of the two calls counts as well.
const std::vector<std::string> kUnloads = {"kextunload\t-b\tnet.sf.tuntaposx.tap",
                                           "kextunload\t-b\tnet.sf.tuntaposx.tun"};

// Every path to remove, the second as a directory with content.
void installPaths() {
  for (const char* path : kRemovedPaths) fs::create_directories(fs::path(path).parent_path());
  WriteText(kRemovedPaths[0], "bom");
  fs::create_directories(std::string(kRemovedPaths[1]) + "/Contents");
  WriteText(std::string(kRemovedPaths[1]) + "/Contents/Info", "receipt");
  WriteText(kRemovedPaths[2], "agent");
  WriteText(kRemovedPaths[3], "daemon");
}

std::vector<bool> pathsLeft() {
  std::vector<bool> left;
  // Does not follow links, so a dangling link still counts as left.
  for (const char* path : kRemovedPaths) left.push_back(fs::exists(fs::symlink_status(path)));
  return left;
}

// Waits until the watcher has ended.
bool watcherEnds() {
  // The limit is in real time; a fake clock does not shorten it. The lock is released before each
  // sleep so that the watcher can take it to finish.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard hold(watcher().lock);
      if (!watcher().running) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// ---- Helper processes: run as the service would, from program ----

struct HelperRun {
  // Stays -1 for a helper that did not exit by itself, for example one killed by a signal.
  int status = -1;
  std::string out;
};

HelperRun runHelper(const std::string& program, const std::string& testCase) {
  // The test binary must not be removed and linked to itself. For other paths, the directories are
  // made anew because an earlier helper may have deleted the bundle.
  if (program != th::SelfExecutable()) {
    fs::create_directories(fs::path(program).parent_path());
    fs::remove(program);
    fs::create_symlink(th::SelfExecutable(), program);
  }
  command::Cmd helper = th::StartHelper(program, "Helper." + testCase, "autoclean");
  HelperRun run;
  // Read before waiting: a helper that fills the pipe would block, and Wait would then never
  // return.
  run.out = th::ReadToEnd(helper.StdoutPipe().Get());
  command::ExitStatus status = helper.Process()->Wait();
  run.status = status.exited ? status.code : -1;
  return run;
}

// Each marker starts on a line of its own, after whatever the test framework has printed. _Exit
// skips the framework's remaining work and may not flush streams, hence the flush by hand.
[[noreturn]] void reportReturned(const Err& err) {
  std::cout << "\n@returned=" << (err ? errortypes::MessageOf(err) : "no error") << "\n";
  if (err) std::cout << "@cause=" << errortypes::MessageOf(errortypes::CauseOf(err)) << "\n";
  std::cout << std::flush;
  std::_Exit(kReturned);
}

// In an ordinary run of the binary this is false and the Helper tests skip themselves, since some
// of them delete the bundle.
bool helperMode() { return th::InHelperMode("autoclean"); }

// The application was deleted while the service runs.
TEST(Helper, BundleGone) {
  if (!helperMode()) GTEST_SKIP() << "helper process only";
  fs::remove_all(kBundlePath);
  reportReturned(CheckAndClean());
}

TEST(Helper, BundleThere) {
  if (!helperMode()) GTEST_SKIP() << "helper process only";
  reportReturned(CheckAndClean());
}

// The application is deleted while a connection is up.
TEST(Helper, BundleGoneWithAConnectionUp) {
  if (!helperMode()) GTEST_SKIP() << "helper process only";
  namespace et = profile::engine_testing;
  FakeClock clock;  // the stop's 8 s and the clean-up's pauses pass at once
  // The script stores its own process id and then runs until it is interrupted, so the parent can
  // check later that the process is gone.
  et::InstallFakeOpenvpn("echo $$ > " + kOpenvpnPid + "\n" + et::kUntilInterrupt);
  profile::ProfilePtr p = et::SplitProfile("up1");
  if (Err err = p->Start(false)) reportReturned(err);
  // The bundle may go only once OpenVPN runs; otherwise the test would not show that a live
  // connection is stopped.
  if (!et::Eventually([] { return fs::exists(kOpenvpnPid); })) std::cout << "\n@openvpn=never started\n";
  fs::remove_all(kBundlePath);
  reportReturned(CheckAndClean());
}

// Runs the watcher on a fake clock, duringPause seeing each pause, and
// reports how many pauses it made and what it logged.
[[noreturn]] void runWatcher(std::function<void(std::size_t)> duringPause) {
  LogCapture logs;
  FakeClock clock(std::move(duringPause));
  CheckAndCleanWatch();
  // A clean-up that succeeds exits the process from the watcher, so the lines from here on are
  // printed only if none did.
  if (!watcherEnds()) std::cout << "\n@watcher=still running\n";
  std::cout << "\n@pauses=" << clock.Slept().size() << "\n";
  for (const std::string& message : logs.Messages()) std::cout << "@logged=" << message << "\n";
  std::cout << std::flush;
  std::_Exit(kReturned);
}

TEST(Helper, WatcherSeesTheBundleGo) {
  if (!helperMode()) GTEST_SKIP() << "helper process only";
  runWatcher([](std::size_t pauses) {
    // The watcher pauses before each check, so the check after the third pause is the first to
    // miss the bundle. It cleans up and exits with 0.
    if (pauses == 3) fs::remove_all(kBundlePath);
  });
}

TEST(Helper, WatcherWithTheBundleGone) {
  if (!helperMode()) GTEST_SKIP() << "helper process only";
  fs::remove_all(kBundlePath);
  runWatcher(nullptr);
}

class AutocleanTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    installPaths();
    // Forgets calls made during the set-up, so that only those of the helper are compared.
    ClearCalls();
  }
};

void expectCleanedUp(const HelperRun& run) {
  EXPECT_EQ(run.status, 0) << run.out;
  // Exactly one unload per extension: a second clean-up or a missing call would fail here.
  EXPECT_EQ(CallsOf("kextunload"), kUnloads);
  EXPECT_EQ(pathsLeft(), std::vector<bool>(4, false));
}

TEST_F(AutocleanTest, BundleGoneFromTheInstallLocationCleansUpAndExitsZero) {
  for (const char* helper : {"BundleGone", "WatcherSeesTheBundleGo"}) {
    SCOPED_TRACE(helper);
    // The helper of the previous round has removed these paths, so they are put back for each
    // round.
    installPaths();
    ClearCalls();
    expectCleanedUp(runHelper(kProgram, helper));
  }
}

// No root OpenVPN and no file of its run outlive the service.
TEST_F(AutocleanTest, ConnectionsAreStoppedAndCleanedUpBeforeTheExit) {
  HelperRun run = runHelper(kProgram, "BundleGoneWithAConnectionUp");

  expectCleanedUp(run);
  const std::string pid = ReadAll(kOpenvpnPid);
  ASSERT_FALSE(pid.empty()) << run.out;
  // The file ends in a line break from echo, which must be cut off to form the directory name
  // under /proc.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n')))) << "OpenVPN outlived the service";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("/tmp/quorin")) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

TEST_F(AutocleanTest, NothingHappensUnlessTheBundleIsGoneAndTheServiceRunsFromItsInstallLocation) {
  struct Case {
    const char* name;
    std::string program;
    const char* helper;
  };
  // A link to the install location's directory. Starting the program through it must not count as
  // running from the install location.
  const std::string linked = ::testing::TempDir() + "linked";
  fs::remove(linked);
  fs::create_directories(kInstallLocation);
  fs::create_directory_symlink(kInstallLocation, linked);
  const std::vector<Case> cases = {
      {"bundle there", kProgram, "BundleThere"},
      {"another directory", th::SelfExecutable(), "BundleGone"},
      {"the install location through a link", linked + "/quorin-service", "BundleGone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The BundleGone helper deletes the bundle even when nothing is cleaned up, so the next case
    // needs it back.
    fs::create_directories(kInstallLocation);
    HelperRun run = runHelper(c.program, c.helper);
    EXPECT_EQ(run.status, kReturned);
    // The helper came back without an error; together with the status this rules out an exit for
    // another reason.
    EXPECT_THAT(run.out, HasSubstr("\n@returned=no error\n"));
    EXPECT_THAT(CallsOf("kextunload"), ::testing::IsEmpty());
    EXPECT_EQ(pathsLeft(), std::vector<bool>(4, true));
  }
}

TEST_F(AutocleanTest, FailedRemovalStillRemovesTheOthersAndDoesNotExit) {
  // A mount point cannot be removed.
  fs::remove(kRemovedPaths[0]);
  fs::create_directory(kRemovedPaths[0]);
  // The mount stays in place for both cases, so the first path cannot be removed in either.
  ASSERT_EQ(::mount("tmpfs", kRemovedPaths[0], "tmpfs", MS_RDONLY, nullptr), 0) << std::strerror(errno);

  struct Case {
    const char* helper;
    std::string reported;
  };
  // The cause is matched only up to the path, so the system's error text does not matter.
  const std::vector<Case> cases = {
      {"BundleGone", "\n@returned=autoclean: Failed to remove file\n@cause=remove " + std::string(kRemovedPaths[0])},
      // The watcher ends at its first failure.
      {"WatcherWithTheBundleGone", "\n@pauses=1\n@logged=autoclean: Failed to run check and clean\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    installPaths();
    ClearCalls();
    HelperRun run = runHelper(kProgram, c.helper);

    EXPECT_EQ(run.status, kReturned);
    EXPECT_THAT(run.out, HasSubstr(c.reported));
    EXPECT_EQ(CallsOf("kextunload"), kUnloads);
    // The first path fails and stays, yet the three after it are gone: a failure does not stop the
    // loop over the paths.
    EXPECT_EQ(pathsLeft(), (std::vector<bool>{true, false, false, false}));
  }
}

// In this process the service does not run from its install location:
// every check finds nothing to do.
TEST(Watcher, MakesThirtyChecksTenSecondsApartRestartedByEachTrigger) {
  struct Case {
    const char* name;
    std::size_t retriggerAt;  // 0: never
    std::size_t pauses;
  };
  // A trigger during a pause gives 30 checks from that pause's on.
  for (const Case& c : {Case{"one trigger", 0, 30}, Case{"a second trigger in the fifth pause", 5, 4 + 30}}) {
    SCOPED_TRACE(c.name);
    // In the second case, pauses 1 to 4 belong to the first trigger and pause 5 becomes the first
    // of 30 new ones, which makes 34. A second watcher running beside the first would give more.
    FakeClock clock([&c](std::size_t pauses) {
      if (pauses == c.retriggerAt) startWatcher();
    });
    // Called directly, because CheckAndCleanWatch does nothing when the program is outside the
    // install location.
    startWatcher();
    ASSERT_TRUE(watcherEnds());
    const std::vector<std::chrono::nanoseconds> slept = clock.Slept();
    EXPECT_EQ(slept.size(), c.pauses);
    EXPECT_THAT(slept, ::testing::Each(std::chrono::nanoseconds(kWatchInterval)));
  }
}

TEST(Watcher, NotStartedOutsideTheInstallLocation) {
  CheckAndCleanWatch();
  // The lock is needed even here, since a watcher started by mistake would change running from its
  // own thread.
  std::lock_guard hold(watcher().lock);
  EXPECT_FALSE(watcher().running);
}

}  // namespace
}  // namespace quorin::autoclean
