/*
 * Covers quoting, field values and the way the logger delivers entries. The helpers make order and
 * laziness visible: CountingError counts how often its text is taken, RecordingHook forwards
 * entries to a lambda, and Captured gathers the output in a string. Each Logger test builds its
 * own Logger, so the process-wide one stays untouched.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quorin::log {
namespace {

// Bytes that are not valid UTF-8 are escaped one at a time as two hex digits, while valid but
// invisible characters show their code point in four or eight.
TEST(Quote, EscapesWhatCannotBeShown) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-byte row states its length because a plain literal would end at the leading zero.
  // In the truncated, overlong and surrogate rows the first byte fails to decode, and each
  // continuation byte then fails on its own.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"cut \xe4\xb8", R"("cut \xe4\xb8")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"c1 \xc2\x85", R"("c1 \u0085")"},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", R"("nbsp\u00a0zwsp\u200b")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"tag \xf3\xa0\x80\x81", R"("tag \U000e0001")"},
      {"private \xee\x80\x80", R"("private \ue000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// An error handle whose text counts how often it was asked for.
struct CountingError {
  // Points at the test's own counter, which must outlive the handle and any Value made from it.
  int* calls;
  std::string Text() const {
    ++*calls;
    return "boom\ncause";
  }
};
// The bool conversion, the arrow and Text() together satisfy ErrorLike, so Value picks its lazy
// constructor.
struct CountingHandle {
  std::shared_ptr<CountingError> e;
  explicit operator bool() const { return bool(e); }
  const CountingError* operator->() const { return e.get(); }
};

TEST(Value, TextAndLiteral) {
  int calls = 0;
  Value error = CountingHandle{std::make_shared<CountingError>(CountingError{&calls})};
  // Construction only stored a closure; the text is first taken by the call below.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(error.Text(), "boom\ncause");
  EXPECT_EQ(error.Literal(), R"("boom\ncause")");
  // A null handle is tested before use, so Text() is not called through it.
  EXPECT_EQ(Value(CountingHandle{}).Text(), "");

  EXPECT_EQ(Value("a\tb").Literal(), R"("a\tb")");
  EXPECT_EQ(Value("a\tb").Text(), "a\tb");
  EXPECT_EQ(Value(std::vector<std::string>{"a", "b\""}).Literal(), R"(list{"a", "b\""})");
  // A present but empty list must stay distinguishable from an absent one.
  EXPECT_EQ(Value(std::vector<std::string>{}).Literal(), "list{}");
  EXPECT_EQ(Value(TextList{}).Literal(), "list(absent)");
  EXPECT_EQ(Value(Any{"int", "7"}).Literal(), R"(int("7"))");
}

TEST(Value, AnyOfCaughtException) {
  Any any = AnyOf(std::make_exception_ptr(std::runtime_error("bad \"thing\"")));
  EXPECT_EQ(any.type, "std::runtime_error");
  EXPECT_EQ(Value(any).Literal(), R"(std::runtime_error("bad \"thing\""))");
  // An int matches none of AnyOf's typed handlers, so this name comes from its catch-all branch.
  EXPECT_EQ(AnyOf(std::make_exception_ptr(42)).type, "int");
}

class LineFormatter final : public Formatter {
 public:
  // Uses Text rather than Literal, so the expected lines below carry unquoted values.
  std::string Format(const Entry& entry) const override {
    std::string out = entry.message;
    for (const auto& [key, value] : entry.fields) out += " " + key + "=" + value.Text();
    return out + "\n";
  }
};

class RecordingHook final : public Hook {
 public:
  RecordingHook(std::vector<Level> levels, std::function<void(const Entry&)> fire)
      : levels_(std::move(levels)), fire_(std::move(fire)) {}
  std::vector<Level> Levels() const override { return levels_; }
  void Fire(const Entry& entry) override { fire_(entry); }

 private:
  std::vector<Level> levels_;
  std::function<void(const Entry&)> fire_;
};

// The writer keeps a pointer to this object, so it must outlive the logger's last write.
struct Captured {
  std::mutex mu;
  std::string out;
  Writer writer() {
    return [this](std::string_view data) {
      std::lock_guard lock(mu);
      out += data;
    };
  }
};

TEST(Logger, ThresholdDropsBeforeHooksAndFormatting) {
  Logger logger;
  Captured console;
  logger.SetOutput(console.writer());
  logger.SetFormatter(std::make_shared<LineFormatter>());
  int fired = 0;
  logger.AddHook(
      std::make_shared<RecordingHook>(std::vector<Level>{Level::Info, Level::Debug}, [&](const Entry&) { ++fired; }));
  int calls = 0;
  auto error = CountingHandle{std::make_shared<CountingError>(CountingError{&calls})};
  // Dropped at the default threshold Info; calls staying 0 shows that the error's text was not
  // taken either.
  logger.Log(Level::Debug, "hidden", {{"error", error}});
  logger.Log(Level::Trace, "hidden");
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(calls, 0);

  // Fields is a sorted map, so a is printed before b although it was given second.
  logger.Log(Level::Info, "shown", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(console.out, "shown a=1 b=2\n");
  EXPECT_EQ(fired, 1);

  logger.SetLevel(Level::Debug);
  logger.Log(Level::Debug, "now shown");
  EXPECT_EQ(fired, 2);
}

// RecordingHook does no filtering of its own, so a single recorded message proves that the logger
// applied the level mask.
TEST(Logger, HookSeesOnlyItsLevels) {
  Logger logger;
  Captured console;
  logger.SetOutput(console.writer());
  std::vector<std::string> seen;
  logger.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Error},
                                                 [&](const Entry& e) { seen.push_back(e.message); }));
  logger.Log(Level::Info, "info");
  logger.Log(Level::Error, "error");
  EXPECT_EQ(seen, std::vector<std::string>{"error"});
}

TEST(Logger, HookMayLogAndRunsBeforeTheConsoleLine) {
  Logger logger;
  Captured console;
  logger.SetOutput(console.writer());
  logger.SetFormatter(std::make_shared<LineFormatter>());
  logger.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Info, Level::Error}, [&](const Entry& e) {
    // The hook also listens to Error, so the nested entry fires it again; this check ends the
    // recursion.
    if (e.message != "nested") logger.Log(Level::Error, "nested");
  }));
  logger.Log(Level::Info, "outer");
  // The nested call finishes its write while the outer one is still running hooks, hence the
  // order.
  EXPECT_EQ(console.out, "nested\nouter\n");
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  Logger logger;
  Captured console;
  logger.SetOutput(console.writer());
  logger.SetFormatter(std::make_shared<LineFormatter>());
  // Atomic because hooks run outside the logger's lock, here on several threads at once.
  std::atomic<int> fired = 0;
  logger.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Info}, [&](const Entry&) { ++fired; }));
  constexpr int kThreads = 4, kEntries = 200;
  {
    // A jthread joins when destroyed, so leaving this block waits for all entries before the
    // checks read the output.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEntries; ++i) logger.Log(Level::Info, "entry", {{"k", std::string(50, 'x')}});
      });
    }
    // Replaces the hook list while other threads may be logging; listening only to Warn, it leaves
    // the count of fired hooks alone.
    logger.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Warn}, [](const Entry&) {}));
  }
  // All 800 lines are equal, so thread order does not matter, but a torn or lost line breaks the
  // comparison.
  std::string line = "entry k=" + std::string(50, 'x') + "\n";
  std::string want;
  for (int i = 0; i < kThreads * kEntries; ++i) want += line;
  EXPECT_EQ(console.out, want);
  EXPECT_EQ(fired, kThreads * kEntries);
}

}  // namespace
}  // namespace quorin::log
