/*
 * Checks how Update makes, keeps, renews or replaces the token record of a profile id, how Get
 * finds it, and how Clear drops it. The TokenTest cases run on a fake clock, so an age can be set
 * to the nanosecond. Where the number of renewals matters, a hook on the shared logger counts the
 * init messages. Other cases hold on to a record while the store moves on, make the random source
 * fail, or use one record from several threads. The JSON case needs no store and sets the token's
 * fields by hand.
 */
#include "service/token/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/log/log.h"
#include "service/utils/fake_clock.h"
#include "service/utils/utils.h"

namespace quorin::token {
namespace {

using namespace std::chrono_literals;

using utils::testing::FakeClock;

// Counts the "token: Token init" lines per profile id.
class InitCounter final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::Info}; }
  void Fire(const log::Entry& e) override {
    if (e.message == "token: Token init") ++count;
  }
  // Atomic because log lines may come from several threads at once, and the hook sits on the
  // shared logger.
  std::atomic<int> count = 0;
};

// Counting starts at this call, so its place in a test decides which inits are seen: before the
// first Update it includes the making of the record, after it just the renewals.
std::shared_ptr<InitCounter> countInits() {
  auto counter = std::make_shared<InitCounter>();
  log::Std().AddHook(counter);
  return counter;
}

class TokenTest : public ::testing::Test {
 protected:
  // Installed before the test body runs and taken out after it, so time stands still unless the
  // test calls Advance.
  FakeClock clock;
};

TEST_F(TokenTest, NewRecordIsStoredWithAFreshValue) {
  auto [t, err] = Update("p1", "rsa", "box", 60);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(t.Profile, "p1");
  EXPECT_EQ(t.Ttl, 60);
  EXPECT_FALSE(t.Valid);
  EXPECT_EQ(t.Value.size(), 16u);
  TokenPtr stored = Get("p1", "rsa", "box");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Copy().Value, t.Value);
}

TEST_F(TokenTest, AgeRuleRenewsOnlyPastTheTtl) {
  auto counter = countInits();
  auto [first, err] = Update("p", "rsa", "box", 60);
  ASSERT_EQ(err, nullptr);
  // Marks the record valid so that the steps can tell a kept record (still valid) from a renewed
  // one (valid cleared).
  Get("p", "rsa", "box")->SetValid();

  // Ages at the four updates are 30s, 60s, 60s + 1ns and 61s. An age equal to the TTL is still
  // kept; a renewal at the third step restarts the age, so the fourth counts from there.
  struct Step {
    std::chrono::nanoseconds advance;
    bool renewed;
  } steps[] = {{30s, false}, {30s, false}, {1ns, true}, {61s, true}};
  Token last = first;
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    auto [t, err] = Update("p", "rsa", "box", 60);
    ASSERT_EQ(err, nullptr);
    if (s.renewed) {
      EXPECT_NE(t.Value, last.Value);
      EXPECT_GT(t.Timestamp.Mono, last.Timestamp.Mono);
      EXPECT_FALSE(t.Valid);
    } else {
      EXPECT_EQ(t.Value, last.Value);
      EXPECT_EQ(t.Timestamp.Mono, last.Timestamp.Mono);
      EXPECT_TRUE(t.Valid);
    }
    last = t;
  }
  // One for making the record and two for the renewing steps.
  EXPECT_EQ(counter->count, 3);
}

// Ages are monotonic: moving the system time, either way, renews nothing.
TEST_F(TokenTest, WallClockJumpsChangeNoAge) {
  auto counter = countInits();
  ASSERT_EQ(Update("p", "", "", 60).second, nullptr);
  // A day forward, then two days back, which leaves the wall clock a day behind its start.
  // Comparing wall times would show an age above 60s after the first jump.
  for (std::chrono::nanoseconds jump : {std::chrono::nanoseconds(24h), -std::chrono::nanoseconds(48h)}) {
    clock.JumpWall(jump);
    ASSERT_EQ(Update("p", "", "", 60).second, nullptr);
  }
  EXPECT_EQ(counter->count, 1);
  clock.Advance(61s);
  ASSERT_EQ(Update("p", "", "", 60).second, nullptr);
  EXPECT_EQ(counter->count, 2);
}

TEST_F(TokenTest, TtlOfZeroRenewsOnceTimeHasPassedAndBelowZeroAlways) {
  auto counter = countInits();
  // The age is 0 here and the rule asks for more than the TTL, so 0 > 0 keeps the record just
  // made.
  ASSERT_EQ(Update("zero", "", "", 0).second, nullptr);
  EXPECT_EQ(counter->count, 1) << "no time has passed on the fake clock";
  clock.Advance(1ns);
  ASSERT_EQ(Update("zero", "", "", 0).second, nullptr);
  EXPECT_EQ(counter->count, 2);

  counter->count = 0;
  // An age of 0 is already above -5, so one call inits twice: once to make the record and once
  // under the age rule.
  ASSERT_EQ(Update("negative", "", "", -5).second, nullptr);
  EXPECT_EQ(counter->count, 2) << "made, then renewed by the age rule";
  ASSERT_EQ(Update("negative", "", "", -5).second, nullptr);
  EXPECT_EQ(counter->count, 3);
}

TEST_F(TokenTest, ExtremeTtlsDoNotOverflow) {
  ASSERT_EQ(Update("big", "", "", INT64_MAX).second, nullptr);
  ASSERT_EQ(Update("small", "", "", INT64_MIN).second, nullptr);
  // A century is about 3.15e18 ns, which still fits a signed 64-bit count. INT64_MAX seconds
  // turned into nanoseconds would not, so the TTL must not be scaled that way.
  clock.Advance(100 * 365 * 24h);
  // Hooked up after the records are made, so the counts below are renewals alone.
  auto counter = countInits();
  ASSERT_EQ(Update("big", "", "", INT64_MAX).second, nullptr);
  EXPECT_EQ(counter->count, 0);
  ASSERT_EQ(Update("small", "", "", INT64_MIN).second, nullptr);
  EXPECT_EQ(counter->count, 1);
}

TEST_F(TokenTest, OtherKeysFindNothingAndReplaceTheRecord) {
  ASSERT_EQ(Update("p", "rsa", "box", 60).second, nullptr);
  EXPECT_EQ(Get("p", "rsa", "box2"), nullptr);
  EXPECT_EQ(Get("p", "rsa2", "box"), nullptr);
  // The keys are compared whole: even a trailing newline makes a mismatch.
  EXPECT_EQ(Get("p", "rsa", "box\n"), nullptr);
  EXPECT_NE(Get("p", "rsa", "box"), nullptr) << "a mismatch leaves the stored record";

  // A profile id has one record, so an Update with another key drops the old one instead of adding
  // a second beside it.
  ASSERT_EQ(Update("p", "rsa", "box2", 60).second, nullptr);
  EXPECT_EQ(Get("p", "rsa", "box"), nullptr);
  EXPECT_NE(Get("p", "rsa", "box2"), nullptr);
}

TEST_F(TokenTest, EmptyIdIsNeverFoundSoEveryUpdateMakesANewRecord) {
  auto counter = countInits();
  auto [a, errA] = Update("", "rsa", "box", 60);
  auto [b, errB] = Update("", "rsa", "box", 60);
  ASSERT_EQ(errA, nullptr);
  ASSERT_EQ(errB, nullptr);
  EXPECT_EQ(Get("", "rsa", "box"), nullptr);
  EXPECT_NE(a.Value, b.Value);
  EXPECT_EQ(counter->count, 2);
}

TEST_F(TokenTest, ReplacedRecordStaysUsableByItsHolder) {
  ASSERT_EQ(Update("p", "rsa", "box", 60).second, nullptr);
  TokenPtr held = Get("p", "rsa", "box");
  ASSERT_NE(held, nullptr);
  std::string heldValue = held->Copy().Value;

  // Another key for the same id puts a new record in the store, while the pointer in held keeps
  // the old one alive.
  auto [replacement, err] = Update("p", "rsa", "other", 60);
  ASSERT_EQ(err, nullptr);
  held->SetValid();
  EXPECT_TRUE(held->Copy().Valid);
  ASSERT_EQ(held->Init(), nullptr);
  EXPECT_NE(held->Copy().Value, heldValue);

  // The clock has not moved, so the age rule can't renew here and an unchanged value shows that
  // the store's record was left alone.
  auto [again, err2] = Update("p", "rsa", "other", 60);
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(again.Value, replacement.Value) << "the holder's changes do not reach the store";
  EXPECT_FALSE(again.Valid);

  Clear("p");
  EXPECT_EQ(Get("p", "rsa", "other"), nullptr);
  // The held record can still be updated after its id is cleared; clearing an id twice, or one
  // that was never stored, does no harm.
  ASSERT_EQ(held->Update(), nullptr);
  Clear("p");
  Clear("never-stored");
}

TEST_F(TokenTest, FailingRandomSourceKeepsTheFormerValue) {
  ASSERT_EQ(Update("p", "rsa", "box", 60).second, nullptr);
  TokenPtr held = Get("p", "rsa", "box");
  held->SetValid();
  Token before = held->Copy();

  // The source is shared by the whole process. The checks up to the restore are EXPECTs, which
  // carry on after a failure, so the former source is put back either way.
  auto previous = utils::SetRandomSource([](std::span<unsigned char>) { return errortypes::Foreign("no entropy"); });
  auto [t, err] = Update("q", "rsa", "box", 60);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(Get("q", "rsa", "box"), nullptr) << "a record that could not be made is not stored";
  // Moves the time on so that a timestamp wrongly renewed by the failing Init would differ from
  // the old one.
  clock.Advance(1s);
  EXPECT_NE(held->Init(), nullptr);
  utils::SetRandomSource(previous);

  Token after = held->Copy();
  // A failed Init still clears the valid mark, though value and timestamp stay as they were.
  EXPECT_FALSE(after.Valid);
  EXPECT_EQ(after.Value, before.Value);
  EXPECT_EQ(after.Timestamp.Mono, before.Timestamp.Mono);
}

TEST(TokenJson, KeysInOrderAndLocalRfc3339Timestamp) {
  using std::chrono::system_clock;
  // 2024-03-05 06:07:08 UTC
  auto base = system_clock::from_time_t(1709618828);
  // The fraction drops trailing zeros and is left out when zero. POSIX zone strings count
  // westward, so "-5:30" is ahead of UTC: 06:07:08 becomes 11:37:08+05:30, and "3:30" gives
  // 02:37:08-03:30.
  struct Case {
    const char* zone;
    std::chrono::nanoseconds fraction;
    const char* timestamp;
  } cases[] = {
      {"UTC0", 0ns, "2024-03-05T06:07:08Z"},
      {"UTC0", 123450000ns, "2024-03-05T06:07:08.12345Z"},
      {"UTC0", 1ns, "2024-03-05T06:07:08.000000001Z"},
      {"<+0530>-5:30", 500ms, "2024-03-05T11:37:08.5+05:30"},
      {"<-0330>3:30", 0ns, "2024-03-05T02:37:08-03:30"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    Token t;
    t.Profile = "a<b";
    // The value must not reach the JSON: the expected text has no key for it.
    t.Value = "secret";
    t.Timestamp.Wall = base + std::chrono::duration_cast<system_clock::duration>(c.fraction);
    t.Ttl = 60;
    t.Valid = true;
    EXPECT_EQ(json::Marshal(json::Value(t)),
              std::string(R"({"profile":"a\u003cb","timestamp":")") + c.timestamp + R"(","ttl":60,"valid":true})")
        << c.zone;
  }
}

TEST_F(TokenTest, ConcurrentUseOfOneRecord) {
  // With a TTL of 0, any step of the clock makes the record due, so the updates below keep
  // renewing it while the other threads read and mark it.
  ASSERT_EQ(Update("p", "rsa", "box", 0).second, nullptr);
  TokenPtr held = Get("p", "rsa", "box");
  // Declared after held, so it is destroyed first: the jthreads join there, before the record
  // pointer and the clock they use go away.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        switch (i) {
          case 0: EXPECT_EQ(Update("p", "rsa", "box", 0).second, nullptr); break;
          case 1: held->SetValid(); break;
          case 2: EXPECT_EQ(held->Update(), nullptr); break;
          case 3: EXPECT_EQ(held->Copy().Value.size(), 16u); break;
        }
        clock.Advance(1ns);
      }
    });
  }
}

}  // namespace
}  // namespace quorin::token
