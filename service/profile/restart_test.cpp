// Restarts and the system-profile supervision, against a scripted OpenVPN on
// the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "service/profile/engine_testing.h"

namespace quorin::profile {
namespace {

using namespace engine_testing;
using testing_helpers::Events;
using testing_helpers::LogRecorder;
using namespace std::chrono_literals;

TEST_F(EngineTest, RestartWithNothingRegisteredOnlyPauses) {
  EngineClock clock;
  EXPECT_EQ(RestartProfiles(false), nullptr);
  EXPECT_EQ(clock.Slept(), (std::vector<std::chrono::nanoseconds>{3s}));

  EngineClock withReset;
  EXPECT_EQ(RestartProfiles(true), nullptr);
  std::vector<std::chrono::nanoseconds> slept = withReset.Slept();
  // Only the first and last pauses are checked, so the reset may pause in between.
  ASSERT_GE(slept.size(), 2u);
  EXPECT_EQ(slept.front(), 3s);
  EXPECT_EQ(slept.back(), 4s) << "after the network reset";
}

TEST_F(EngineTest, RestartStartsCopiesOfThoseMarkedToReconnect) {
  EngineClock clock;
  // The profile "failed" meets an authentication failure, after which
  // OpenVPN goes on retrying.
  InstallFakeOpenvpn("[[ $2 != */failed ]] || echo AUTH_FAILED\n" + kUntilInterrupt);
  // Split tunnels, because a full tunnel among them would keep the others from running beside it.
  ProfilePtr again = SplitProfile("again"), once = SplitProfile("once"), failed = SplitProfile("failed");
  again->Reconnect = failed->Reconnect = true;
  Events events;
  for (const ProfilePtr& p : {again, once, failed}) ASSERT_EQ(p->Start(false), nullptr);
  // The restart must not begin before the failure has been parsed, or "failed" would still count
  // as a profile to start again.
  ASSERT_NE(events.NextOf("auth_error"), nullptr);

  EXPECT_EQ(RestartProfiles(false), nullptr);
  ProfilePtr copy = GetProfile("again");
  ASSERT_NE(copy, again);
  EXPECT_TRUE(TestAccess::Launched(*copy));
  EXPECT_EQ(TestAccess::Status(*again), "disconnected");
  // "once" was copied and planned too, but without Reconnect its copy is dropped unstarted and the
  // stopped original stays registered.
  EXPECT_EQ(GetProfile("once"), once);
  EXPECT_EQ(TestAccess::Status(*once), "disconnected");
  EXPECT_EQ(GetProfile("failed"), failed) << "an expected end is not restarted";
  EXPECT_FALSE(TestAccess::Launched(*failed)) << "but it was stopped, so the restart could end";
  StopAndWait(copy);
}

struct DecidedRestartCase {
  const char* name;
  bool watchdog;  // else a restart of every profile
};

class DecidedRestart : public EngineTest, public ::testing::WithParamInterface<DecidedRestartCase> {};

// Runs the same stop request against both kinds of restart. Each registers its Restart before the
// 3 s pause, so the request finds it there and marks it cancelled.
TEST_P(DecidedRestart, AStopRequestMeanwhileCancelsIt) {
  const bool watchdog = GetParam().watchdog;
  // Both restarts have been decided by their 3 s pause: the watchdog's kill
  // timer, the pause after the stops.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  EngineClock clock(
      [asked](std::chrono::nanoseconds d) {
        // The exchange lets only the first 3 s pause ask. The request lives no longer than this
        // statement, yet the restart stays cancelled, because the mark is kept in the Restart and
        // not in the request.
        if (d == 3s && !asked->exchange(true)) StopRequest request("p1");
      },
      watchdog ? 1 : 0);
  InstallFakeOpenvpn(kUntilInterrupt);
  auto logs = LogRecorder::Install();
  ProfilePtr p = SplitProfile("p1");
  p->Reconnect = true;
  ASSERT_EQ(p->Start(watchdog), nullptr);
  if (watchdog) {
    // The watchdog logs this just before it waits for the old run and tries its start, so the test
    // is now past the decision.
    ASSERT_TRUE(Eventually([&] { return !logs->With("profile: Retrying to connect").empty(); }));
    p->Wait();
  } else {
    EXPECT_EQ(RestartProfiles(false), nullptr);
    EXPECT_EQ(GetProfile("p1"), p) << "the copy never registered";
  }
  EXPECT_TRUE(*asked);
  // Expected to time out: a second "Connecting" gets 500 ms to show up, and the one allowed comes
  // from the first start.
  EXPECT_FALSE(Eventually([&] { return logs->With("profile: Connecting").size() > 1; }, 500ms));
  EXPECT_FALSE(TestAccess::Launched(*p));
}

INSTANTIATE_TEST_SUITE_P(Restarts, DecidedRestart,
                         ::testing::Values(DecidedRestartCase{"connectWatchdog", true},
                                           DecidedRestartCase{"ofEveryProfile", false}),
                         [](const auto& info) { return info.param.name; });

struct ModeCase {
  const char* running;
  const char* lastMode;
  bool changed;
};

// Only the running mode "ovpn" may stand for an empty last mode. The reverse, "" against "ovpn",
// is a change, and so is "OVPN" against "ovpn", since the comparison is case-sensitive.
TEST(ModeChanged, OvpnMatchesAnEmptyLastModeOnly) {
  for (const ModeCase& c : {ModeCase{"ovpn", "", false}, ModeCase{"ovpn", "ovpn", false},
                            ModeCase{"ovpn", "wg", true}, ModeCase{"wg", "", true}, ModeCase{"", "ovpn", true},
                            ModeCase{"", "", false}, ModeCase{"OVPN", "ovpn", true}}) {
    EXPECT_EQ(modeChanged(c.running, c.lastMode), c.changed) << c.running << " / " << c.lastMode;
  }
}

// Gives each test an empty system-profile directory, so that counts of profiles and of connects
// depend only on what the test stores.
class Supervision : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::remove_all(sprofile::GetPath());
    std::filesystem::create_directories(sprofile::GetPath());
    InstallFakeOpenvpn(kUntilInterrupt);
  }
  static void store(const std::string& id, const std::string& lastMode = "") {
    // The \n sits in a raw string, so the file gets a backslash and an n, which the JSON parser
    // turns into the line break.
    WriteText(sprofile::GetPath() + "/" + id + ".conf",
              R"({"id":")" + id + R"(","last_mode":")" + lastMode + R"(","ovpn_data":"client\n"})");
  }
};

// Follows two system profiles through successive passes. Each pass joins its tasks before it
// returns, so the starts and stops it made can be checked right after it.
TEST_F(Supervision, PassStartsOneFullTunnelRestartsOnModeChangeAndStopsTheInactive) {
  EngineClock clock;
  store("sp1");
  store("sp2");
  ASSERT_EQ(sprofile::Reload(true), nullptr);
  Events events;
  EXPECT_EQ(SyncSystemProfiles(), nullptr);
  ProfilePtr sp1 = GetProfile("sp1"), sp2 = GetProfile("sp2");
  ASSERT_NE(sp1, nullptr);
  ASSERT_NE(sp2, nullptr);
  // The two starts race in their own threads and either may win; unequal flags mean that exactly
  // one runs.
  EXPECT_NE(TestAccess::Launched(*sp1), TestAccess::Launched(*sp2)) << "system profiles are full tunnels";
  EXPECT_NE(events.NextOf("splittunnel_error"), nullptr);
  ProfilePtr running = TestAccess::Launched(*sp1) ? sp1 : sp2, refused = running == sp1 ? sp2 : sp1;
  // The refused start must be cleaned up before the later passes, which expect to find a settled,
  // disconnected entry.
  refused->Wait();

  // Inactive but still registered is the case in which a pass removes the profile and stops it.
  sprofile::Deactivate(running->Id);
  EXPECT_EQ(SyncSystemProfiles(), nullptr);
  EXPECT_EQ(GetProfile(running->Id), nullptr);
  EXPECT_FALSE(TestAccess::Launched(*running));
  EXPECT_EQ(SyncSystemProfiles(), nullptr);
  EXPECT_EQ(GetProfile(refused->Id), refused) << "a disconnected entry of the same mode is left alone";

  // Now the stored mode is "wg" while the entry runs as "ovpn", so the pass imports the profile
  // anew and starts that one in place of the old entry.
  ASSERT_EQ(sprofile::Activate(refused->Id, "wg", ""), nullptr);
  EXPECT_EQ(SyncSystemProfiles(), nullptr);
  ProfilePtr restarted = GetProfile(refused->Id);
  ASSERT_NE(restarted, refused);
  EXPECT_TRUE(TestAccess::Launched(*restarted));
  EXPECT_EQ(json::Value(*restarted)["mode"], "wg");

  ASSERT_EQ(sprofile::Activate(refused->Id, "ovpn", ""), nullptr);
  // The pass still returns null although the start inside it is refused: its tasks log such errors
  // and do not pass them on.
  EXPECT_EQ(SyncSystemProfiles(), nullptr);
  EXPECT_FALSE(TestAccess::Launched(*restarted)) << "stopped for the new mode";
  EXPECT_EQ(GetProfile(refused->Id), restarted) << "its new start is refused until it is cleaned up";
  restarted->Wait();
  // The stopped entry is still registered with mode "wg", so this pass sees the same change again
  // and its start now succeeds.
  EXPECT_EQ(SyncSystemProfiles(), nullptr);
  EXPECT_NE(GetProfile(refused->Id), restarted);
  StopAndWait(GetProfile(refused->Id));
}

TEST_F(Supervision, WatcherActivatesEverythingOnceAndEndsWithTheShutdown) {
  store("sp1");
  ASSERT_EQ(sprofile::Reload(false), nullptr);
  auto passes = std::make_shared<std::atomic<int>>(0);
  // Pauses of 1 s: the first delay, then one before each pass.
  EngineClock clock([passes](std::chrono::nanoseconds d) {
    // The first pause leads to the reload and the second to the only pass. The third is cut by the
    // shutdown, which ends the loop. The pass has joined its start by then, so the shutdown cannot
    // prevent it.
    if (d == 1s && ++*passes == 3) Shutdown();
  });
  auto logs = LogRecorder::Install();
  WatchSystemProfiles();
  ASSERT_TRUE(Eventually([&] { return GetProfile("sp1") && TestAccess::Launched(*GetProfile("sp1")); }));
  ASSERT_TRUE(Eventually([&] { return *passes >= 3; }));
  // Leaves time for a fourth pause to be recorded if the loop were still going.
  std::this_thread::sleep_for(100ms);
  auto slept = clock.Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 1s), 3) << "no pass after the shutdown";
  EXPECT_EQ(logs->With("profile: Connecting").size(), 1u);
  StopAndWait(GetProfile("sp1"));
}

TEST_F(Supervision, AuthFailuresCountUpThenDeactivateTheSystemProfile) {
  EngineClock clock;
  store("sp1");
  ASSERT_EQ(sprofile::Reload(true), nullptr);
  auto logs = LogRecorder::Install();
  // The count is kept in the system profile, so it survives the fresh import in each round: it
  // reads 0, 1, then 2, and the third failure sets it back to 0 and clears State.
  for (std::int64_t count : {0, 1, 2}) {
    auto [all, err] = sprofile::GetAll();
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0]->AuthErrorCount, count);
    ProfilePtr p = ImportSystemProfile(all[0]);
    // The line is fed straight to the parser; no process is started here.
    TestAccess::ParseLine(*p, "AUTH_FAILED");
  }
  auto [all, err] = sprofile::GetAll();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(all[0]->AuthErrorCount, 0);
  EXPECT_FALSE(all[0]->State);
  auto stopping = logs->With("profile: Stopping system profile due to authentication errors");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0].fields["profile_id"], "sp1");
}

}  // namespace
}  // namespace quorin::profile
