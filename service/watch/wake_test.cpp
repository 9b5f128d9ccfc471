#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "service/profile/testing_helpers.h"
#include "service/utils/tool_testing.h"
#include "service/watch/internal.h"

namespace quorin::watch {
namespace {

using namespace std::chrono_literals;
using utils::tool_testing::FakeClock;
using utils::tool_testing::LogCapture;

constexpr std::chrono::milliseconds kFirst = kWakeDelays[0];
constexpr std::chrono::milliseconds kSecond = kWakeDelays[1];

// Steps of the wake watchers on a fake clock; a step's pause can be made to
// take longer, as a sleep of the machine does.
class WakeTest : public profile::testing_helpers::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    initTimes();
  }

  // One step whose pause also spans asleep.
  void step(std::chrono::milliseconds delay, std::chrono::nanoseconds asleep = 0ns) {
    duringPause([this, asleep] { clock_.Advance(asleep); });
    wakeStep(delay);
  }
  // Runs action inside the next pause, on the pausing thread.
  void duringPause(std::function<void()> action) { next_ = std::move(action); }

  long restarts() const {
    auto messages = logs_.Messages();
    return std::count(messages.begin(), messages.end(), "watch: Wakeup restarting...");
  }

  // A step of delay that ends exactly at since + elapsed.
  void stepEndingAt(std::chrono::milliseconds delay, utils::MonoTime since, std::chrono::nanoseconds elapsed) {
    step(delay, since + elapsed - utils::MonoNow() - (kWakeStep + delay));
  }

  utils::MonoTime lastWake() {
    std::lock_guard hold(times().wakeLock);
    return times().wake;
  }
  utils::MonoTime lastRestart() {
    std::lock_guard hold(times().restartLock);
    return times().lastRestart;
  }

  FakeClock clock_{[this](std::size_t) {
    if (auto action = std::exchange(next_, nullptr)) action();
  }};
  std::function<void()> next_;
  LogCapture logs_;
};

TEST_F(WakeTest, OnlyAPauseOverTenSecondsIsAWake) {
  clock_.Advance(kRestartInterval + 1s);
  step(kFirst, 8s);
  EXPECT_EQ(restarts(), 0);
  step(kFirst, kWakeGap - (kWakeStep + kFirst));  // exactly 10 s
  EXPECT_EQ(restarts(), 0);
  step(kFirst, kWakeGap - (kWakeStep + kFirst) + 1ms);
  EXPECT_EQ(restarts(), 1);
}

TEST_F(WakeTest, NoRestartInTheFirstMinute) {
  const utils::MonoTime start = utils::MonoNow();
  step(kFirst, 30s);
  EXPECT_EQ(restarts(), 0);
  stepEndingAt(kSecond, start, kRestartInterval);
  EXPECT_EQ(restarts(), 0);
  stepEndingAt(kSecond, start, kRestartInterval + kWakeGap + 1ms);
  EXPECT_EQ(restarts(), 1);
}

// The machine sleeps 30 s while both watchers pause; the second watcher
// notices first, counts the wake and restarts, and the first one notices
// it no earlier than later after that count.
TEST_F(WakeTest, OneSleepSeenByBothWatchersCountsOnce) {
  struct Case {
    std::chrono::nanoseconds later;
    bool countedAgain;
  };
  for (const Case& c : {Case{0s, false}, Case{kWakeDebounce, false}, Case{kWakeDebounce + 1ms, true}}) {
    SCOPED_TRACE(c.later.count());
    initTimes();
    clock_.Advance(kRestartInterval + 1s);
    const long before = restarts();
    utils::MonoTime counted;
    duringPause([&] {
      duringPause([this] { clock_.Advance(30s); });
      wakeStep(kSecond);
      counted = lastWake();
      clock_.Advance(std::max<std::chrono::nanoseconds>(0ns, counted + c.later - utils::MonoNow()));
    });
    wakeStep(kFirst);
    EXPECT_EQ(restarts(), before + 1);
    EXPECT_EQ(lastWake(), c.countedAgain ? utils::MonoNow() : counted);
  }
}

TEST_F(WakeTest, AtMostOneRestartPerMinute) {
  clock_.Advance(kRestartInterval + 1s);
  step(kFirst, 20s);
  ASSERT_EQ(restarts(), 1);
  const utils::MonoTime restarted = lastRestart();
  stepEndingAt(kFirst, restarted, 30s);
  stepEndingAt(kSecond, restarted, kRestartInterval);
  EXPECT_EQ(restarts(), 1);
  stepEndingAt(kFirst, restarted, kRestartInterval + kWakeGap + 1ms);
  EXPECT_EQ(restarts(), 2);
}

}  // namespace
}  // namespace quorin::watch
