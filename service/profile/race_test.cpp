// Operations of the engine racing each other on one profile; meant for
// ThreadSanitizer as much as for their end states.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <tuple>

#include "service/profile/engine_testing.h"

namespace quorin::profile {
namespace {

using namespace engine_testing;

constexpr int kRounds = 10;

// Runs a and b at once.
void Together(const std::function<void()>& a, const std::function<void()>& b) {
  std::latch go(2);
  std::jthread ta([&] {
    go.arrive_and_wait();
    a();
  });
  go.arrive_and_wait();
  b();
}

// Whatever happened, a stop and a wait leave the profile ended.
void EndAndCheck(const ProfilePtr& p) {
  EXPECT_EQ(p->Stop(false), nullptr);
  p->Wait();
  EXPECT_FALSE(TestAccess::Launched(*p));
}

TEST_F(EngineTest, StopRacingStart) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  for (int i = 0; i < kRounds; ++i) {
    ProfilePtr p = SplitProfile("p1");
    Together([&] { EXPECT_EQ(p->Start(false), nullptr); }, [&] { EXPECT_EQ(p->Stop(false), nullptr); });
    EndAndCheck(p);
  }
  EXPECT_TRUE(Eventually([] { return ChildrenOf(::getpid()).empty(); }));
}

TEST_F(EngineTest, RemovingStopRacingTheProcessWaiter) {
  EngineClock clock;
  InstallFakeOpenvpn("exit 0\n");
  for (int i = 0; i < kRounds; ++i) {
    ProfilePtr p = SplitProfile("p1");
    ASSERT_EQ(p->Start(false), nullptr);
    EXPECT_EQ(p->Stop(true), nullptr);
    p->Wait();
    EXPECT_EQ(GetProfile("p1"), nullptr);
  }
}

TEST_F(EngineTest, RestartRacingAStop) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  for (int i = 0; i < kRounds; ++i) {
    ProfilePtr p = SplitProfile("p1");
    p->Reconnect = true;
    ASSERT_EQ(p->Start(false), nullptr);
    Together([] { std::ignore = RestartProfiles(false); }, [&] { EXPECT_EQ(p->Stop(false), nullptr); });
    EndAndCheck(p);
    if (ProfilePtr copy = GetProfile("p1")) EndAndCheck(copy);
  }
  EXPECT_TRUE(Eventually([] { return ChildrenOf(::getpid()).empty(); }));
}

TEST_F(EngineTest, ShutdownRacingAStart) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  Together([&] { EXPECT_EQ(p->Start(false), nullptr); }, [] { Shutdown(); });
  // As the service's shutdown does: stop and wait for what it finds.
  for (const auto& [id, registered] : GetProfiles()) EXPECT_EQ(registered->Stop(false), nullptr);
  for (const auto& [id, registered] : GetProfiles()) registered->Wait();
  EXPECT_TRUE(Eventually([] { return ChildrenOf(::getpid()).empty(); }));
  ProfilePtr later = SplitProfile("p2");
  EXPECT_EQ(later->Start(false), nullptr);
  EXPECT_EQ(GetProfile("p2"), nullptr) << "nothing starts after the shutdown";
}

// In real time: the shutdown cuts the engine's pauses short, so its tasks
// end at once, and JoinTasks returns when they have.
TEST_F(EngineTest, ShutdownCutsThePausesShortAndJoinsTheTasks) {
  WatchSystemProfiles();
  std::jthread restart([] { std::ignore = RestartProfiles(true); });
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  Shutdown();
  restart.join();
  JoinTasks();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms) << "the shortest pause cut is 1 s";
}

}  // namespace
}  // namespace quorin::profile
