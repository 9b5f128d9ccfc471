/*
 * Runs wakeupPost directly on a bare context, with a fake clock in place of real waiting, so that
 * ages and waits are exact to the millisecond. Each case checks the reply, the list of sleeps and
 * that a single wakeup event was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "service/event/event.h"
#include "service/handlers/internal.h"
#include "service/utils/fake_clock.h"

namespace quorin::handlers {
namespace {

using namespace std::chrono_literals;
using utils::testing::FakeClock;

// When the last answer came, relative to the probe's start, and what the
// probe then answers after how many 5 ms waits.
TEST(WakeupTest, AnswersWhenAnAwakeIsYoungerThan200ms) {
  struct Case {
    std::string name;
    std::chrono::milliseconds answeredBefore;
    std::size_t answeredAtWait;  // 0: no answer during the probe
    int status;
    std::size_t waits;
  };
  // The first check comes after one 5 ms wait: 194 ms becomes 199 and passes, 195 becomes 200 and
  // fails. Later checks only see it older, so that case uses up all 50 waits.
  const Case cases[] = {
      {"no answer", 1h, 0, 404, 50},
      {"just answered", 0ms, 0, 200, 1},
      {"199 ms old at the first check", 194ms, 0, 200, 1},
      {"200 ms old at the first check", 195ms, 0, 404, 50},
      {"answer during the probe", 1h, 10, 200, 10},
      {"answer at the last wait", 1h, 50, 200, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plays the client: at the chosen wait it records an awake, which the check right after that
    // wait must see.
    FakeClock clock([&](std::size_t waits) {
      if (waits == c.answeredAtWait) event::SetLastAwake(utils::MonoNow());
    });
    event::SetLastAwake(utils::MonoNow() - c.answeredBefore);
    // Listening has to begin before the call, so that the event is there to receive afterwards.
    auto listener = event::NewListener();
    std::shared_ptr<event::Stream> probes = listener->Listen();

    web::Context ctx;
    wakeupPost(ctx);
    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_EQ(ctx.response.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(ctx.response.body, "");
    EXPECT_EQ(clock.Slept(), std::vector<std::chrono::nanoseconds>(c.waits, 5ms));

    event::EventPtr probe = probes->TryReceive().event;
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->Type, "wakeup");
    EXPECT_TRUE(probe->Data.is_null());
    EXPECT_EQ(probes->TryReceive().event, nullptr) << "one probe";
  }
}

}  // namespace
}  // namespace quorin::handlers
