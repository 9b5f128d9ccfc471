/*
 * Checks the random byte, text and id generators and the letters-and-digits filter, partly on the
 * source already installed and partly on scripted ones. A scripted test builds a source that
 * counts its draws, installs it through a guard object for one scope, then compares the text, the
 * error and the number of draws. The source keeps only a pointer or reference to its counter or
 * script, so these are declared before the guard and outlive it. Tests that want distinct values
 * run with no guard in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "service/utils/utils.h"

namespace quorin::utils {
namespace {
using ::testing::MatchesRegex;

// Installs a source for one test and puts the previous one back.
class SourceOverride {
 public:
  // SetRandomSource hands back the source it replaces, so one call both installs and saves. Nested
  // overrides unwind in reverse order.
  explicit SourceOverride(RandomSource source) : previous_(SetRandomSource(std::move(source))) {}
  ~SourceOverride() { SetRandomSource(std::move(previous_)); }

 private:
  RandomSource previous_;
};

// Serves the given byte strings one per draw, then zeros; counts draws.
struct Script {
  std::deque<std::string> draws;
  int calls = 0;

  // The source captures this, so the Script must stay in place for as long as the source is
  // installed.
  RandomSource Source() {
    return [this](std::span<unsigned char> out) -> Err {
      ++calls;
      std::string next = draws.empty() ? std::string() : draws.front();
      if (!draws.empty()) draws.pop_front();
      // Pads a short string with zeros and cuts a long one to the size asked for; what is cut is
      // lost, not kept for the next draw.
      next.resize(out.size(), '\0');
      std::copy(next.begin(), next.end(), out.begin());
      return nullptr;
    };
  }
};

RandomSource fillWith(unsigned char byte, int* calls) {
  return [byte, calls](std::span<unsigned char> out) -> Err {
    ++*calls;
    std::fill(out.begin(), out.end(), byte);
    return nullptr;
  };
}

// Ascii85 digits run from '!' (0) to 'u' (84). 'z' lies outside that range and stands for four
// zero bytes.
bool isAscii85Char(char c) { return (c >= '!' && c <= 'u') || c == 'z'; }

TEST(RandStr, LengthAndAlphabet) {
  for (std::size_t n : {1, 2, 16, 32, 64, 257}) {
    auto [text, err] = RandStr(n);
    ASSERT_EQ(err, nullptr) << n;
    EXPECT_EQ(text.size(), n);
    EXPECT_THAT(text, MatchesRegex("[A-Za-z0-9]*")) << text;
  }
  EXPECT_NE(RandStr(64).first, RandStr(64).first);
}

TEST(RandStrComplex, LengthAndAlphabet) {
  // The lengths fall on and beside the five-character group, so cuts inside a group are covered
  // too.
  for (std::size_t n : {1, 4, 5, 16, 101}) {
    auto [text, err] = RandStrComplex(n);
    ASSERT_EQ(err, nullptr) << n;
    EXPECT_EQ(text.size(), n);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), isAscii85Char)) << text;
  }
  EXPECT_NE(RandStrComplex(16).first, RandStrComplex(16).first);
}

TEST(RandomText, ZeroLengthFails) {
  auto [plain, plainErr] = RandStr(0);
  ASSERT_NE(plainErr, nullptr);
  EXPECT_EQ(errortypes::MessageOf(plainErr), "utils: Random generate error");
  // A refused length has no cause, unlike a failing source, whose own error is kept beneath the
  // message.
  EXPECT_EQ(errortypes::CauseOf(plainErr), nullptr);
  EXPECT_NE(dynamic_cast<const errortypes::UnknownError*>(plainErr.get()), nullptr);

  auto [complex, complexErr] = RandStrComplex(0);
  ASSERT_NE(complexErr, nullptr);
  EXPECT_EQ(errortypes::MessageOf(complexErr), "utils: Random complex generate error");
  EXPECT_EQ(errortypes::CauseOf(complexErr), nullptr);
}

TEST(RandStr, DrawsFiveQuartersAndDropsPlusAndSlash) {
  Script script;
  // "\xfb\xef\xbe" encodes as "++++", "\xff\xff\xff" as "////".
  script.draws = {std::string("\xfb\xef\xbe\xff\xff"), "Man i"};
  SourceOverride use(script.Source());
  // 4 characters need 5 bytes; the first try leaves only "8".
  auto [text, err] = RandStr(4);
  ASSERT_EQ(err, nullptr);
  // "Man i" encodes as "TWFuIGk", cut to four characters. The "8" of the first try is thrown away;
  // keeping it would give "8TWF".
  EXPECT_EQ(text, "TWFu");
  EXPECT_EQ(script.calls, 2);
}

// Four bytes become five base-85 digits, each offset by '!' (33). "Man " is 0x4d616e20, with
// digits 24, 73, 80, 78 and 61, hence "9jqo^".
TEST(RandStrComplex, EncodesAscii85) {
  struct Case {
    std::size_t n;
    std::string bytes;
    std::string want;
  } cases[] = {
      {5, "Man is ", "9jqo^"},                  // 7 bytes drawn: "9jqo^BlbB"
      {5, std::string("\0\0\0\0abc", 7), "z@:E^"},  // zero group shortens to "z"
      {1, std::string("\xff\xff", 2), "s"},     // final partial group: k + 1 characters
      {10, std::string("\xff\xff\xff\xff\0\0\0\0\0\0\0\0\0\0", 14), "s8W-!zz!!!"},
  };
  // In the last case ten zero bytes follow the first group: two full groups become "z" each, and
  // the two bytes left over become "!!!", because only a full group is shortened.
  for (const Case& c : cases) {
    Script script;
    script.draws = {c.bytes};
    SourceOverride use(script.Source());
    auto [text, err] = RandStrComplex(c.n);
    ASSERT_EQ(err, nullptr) << c.want;
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(script.calls, 1);
  }
}

TEST(RandomText, GivesUpAfterTenShortTries) {
  int calls = 0;
  {
    // Zero bytes shrink to "z" per group in Ascii85.
    SourceOverride use(fillWith(0, &calls));
    auto [text, err] = RandStrComplex(16);
    // The characters gathered by the short tries are not handed out along with the error.
    EXPECT_EQ(text, "");
    EXPECT_EQ(errortypes::MessageOf(err), "utils: Random complex generate error");
    EXPECT_EQ(calls, 10);
  }
  calls = 0;
  {
    // 0xff bytes encode as "/" only, all of which is dropped.
    SourceOverride use(fillWith(0xff, &calls));
    auto [text, err] = RandStr(16);
    EXPECT_EQ(text, "");
    EXPECT_EQ(errortypes::MessageOf(err), "utils: Random generate error");
    EXPECT_EQ(calls, 10);
  }
}

TEST(RandomSource, FailureIsReportedAtOnce) {
  int calls = 0;
  SourceOverride use([&calls](std::span<unsigned char>) -> Err {
    ++calls;
    return errortypes::Foreign("entropy gone");
  });

  auto [bytes, err] = RandBytes(8);
  EXPECT_EQ(bytes, "");
  ASSERT_NE(dynamic_cast<const errortypes::UnknownError*>(err.get()), nullptr);
  EXPECT_EQ(errortypes::MessageOf(err), "utils: Random read error");
  EXPECT_EQ(errortypes::CauseOf(err)->Text(), "entropy gone");

  // A failed draw is not a short try: it ends the call after one draw instead of using up the ten.
  for (auto make : {RandStr, RandStrComplex}) {
    calls = 0;
    auto [text, textErr] = make(16);
    EXPECT_EQ(text, "");
    EXPECT_EQ(errortypes::MessageOf(textErr), "utils: Random read error");
    EXPECT_EQ(calls, 1);
  }

  try {
    // Uuid returns no error, so a failing source makes it throw a Panic that carries one; the next
    // line is reached only if it returns.
    Uuid();
    FAIL() << "Uuid returned with a failing source";
  } catch (const errortypes::Panic& panic) {
    const Err& value = panic.Value();
    ASSERT_NE(dynamic_cast<const IoError*>(value.get()), nullptr);
    EXPECT_EQ(errortypes::MessageOf(value), "utils: Failed to get random data");
    EXPECT_EQ(errortypes::CauseOf(value)->Text(), "entropy gone");
  }
}

TEST(Uuid, LowercaseHexOfSixteenBytes) {
  Script script;
  // The length is given because the first byte is a NUL, where a plain literal would end. Small
  // bytes must keep their leading zero: 0x0a becomes "0a".
  script.draws = {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\xab\xcd\xef\xf0\xff", 16)};
  {
    SourceOverride use(script.Source());
    EXPECT_EQ(Uuid(), "000102030405060708090aabcdeff0ff");
  }
  std::string id = Uuid();
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(id, Uuid());
}

TEST(Uuid, ConcurrentCallsAreDistinct) {
  constexpr int threads = 4, perThread = 250;
  // Sized up front, so the references held by the threads stay valid and each thread fills a
  // vector of its own without a lock.
  std::vector<std::vector<std::string>> ids(threads);
  {
    // The jthreads join when this scope ends, so the ids are complete before they are gathered
    // below.
    std::vector<std::jthread> workers;
    for (auto& mine : ids) {
      workers.emplace_back([&mine] {
        for (int i = 0; i < perThread; ++i) mine.push_back(Uuid());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), std::size_t{threads * perThread});
}

// One literal is split before "b" because a hex escape takes in every hex digit after it: \x82b
// would be a single escape.
TEST(FilterStr, KeepsOnlyLettersAndDigits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ab-12_CD 34", "ab12CD34"},
      {"./../..//", ""},
      {"aZ09bY", "aZ09bY"},
      {"", ""},
      {"id\xc3\xa9x", "idx"},          // non-ASCII removed whole
      {"a\xff\xe2\x82" "b", "ab"},     // so are invalid UTF-8 bytes
      {std::string("a\0b", 3), "ab"},  // and a NUL
  };
  for (const Case& c : cases) EXPECT_EQ(FilterStr(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorin::utils
