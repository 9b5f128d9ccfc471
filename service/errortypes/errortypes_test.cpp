#include "service/errortypes/errortypes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "service/utils/testing_helpers.h"

namespace quorin::errortypes {
namespace {
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace th = utils::testing_helpers;

struct LocalErrorTag;
using LocalError = Kind<LocalErrorTag>;

[[gnu::noinline]] Err makeInnermost() { return New<ReadError>("utils: Failed to stat /x"); }
[[gnu::noinline]] std::string textOfAFreshError() {
  std::string text = makeInnermost()->Text();
  asm volatile("" ::: "memory");  // keep this frame on the stack
  return text;
}
[[gnu::noinline]] Err wrapSystem() { return Wrapf<WriteError>(Errno(ENOENT), "utils: Failed to create '%s'", "/a"); }

std::string stackOf(const Err& err) { return err->Record()->GetStack(); }

TEST(ErrorText, WithoutCauseIsMessageThenOwnStack) {
  Err err = makeInnermost();
  EXPECT_EQ(err->Text(), "utils: Failed to stat /x\nORIGINAL STACK TRACE:\n" + stackOf(err));
  EXPECT_EQ(CauseOf(err), nullptr);
}

TEST(ErrorText, ChainShowsEveryMessageAndInnermostStack) {
  Err inner = wrapSystem();
  Err outer = Wrap<LocalError>(inner, "profile: Failed to write");
  // The errno cause adds its system text as the last message but brings no stack, so the trace is
  // that of inner, the deepest error that recorded one.
  EXPECT_EQ(outer->Text(), "profile: Failed to write\nutils: Failed to create '/a'\n" +
                               std::generic_category().message(ENOENT) + "\nORIGINAL STACK TRACE:\n" +
                               stackOf(inner));
  EXPECT_NE(stackOf(outer), stackOf(inner));
}

TEST(ErrorText, KindOverKindWithoutCause) {
  Err inner = makeInnermost();
  Err outer = Wrap<ExecError>(inner, "utils: Outer");
  EXPECT_EQ(outer->Text(), "utils: Outer\nutils: Failed to stat /x\nORIGINAL STACK TRACE:\n" + stackOf(inner));
}

TEST(ErrorText, BareRecordCountsLikeAKind) {
  Err bare = New<StackError>("handler: Panic");
  Err outer = Wrap<ParseError>(bare, "handler: Bind error");
  EXPECT_EQ(outer->Text(), "handler: Bind error\nhandler: Panic\nORIGINAL STACK TRACE:\n" + stackOf(bare));
}

TEST(ErrorText, ForeignCauseEndsTheChainAndIsTakenWhole) {
  Err outer = Wrap<ExecError>(Foreign("line one\nline two"), "utils: Failed to exec 'x'");
  EXPECT_THAT(outer->Text(), StartsWith("utils: Failed to exec 'x'\nline one\nline two\nORIGINAL STACK TRACE:\n"));
}

TEST(ErrorText, MessageAndUnwrap) {
  Err cause = makeInnermost();
  Err err = Wrap<UnknownError>(cause, "utils: Random read error");
  EXPECT_EQ(MessageOf(err), "utils: Random read error");
  EXPECT_EQ(CauseOf(err), cause);
  auto* kind = dynamic_cast<const UnknownError*>(err.get());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->GetMessage(), "utils: Random read error");
  EXPECT_EQ(kind->Unwrap(), cause);
  // ReadError is the kind of the cause; the cast looks at the outer error alone and so finds
  // nothing.
  EXPECT_EQ(dynamic_cast<const ReadError*>(err.get()), nullptr);
}

TEST(ErrorText, FormatWithoutPlaceholder) {
  Err err = Wrapf<WriteError>(nullptr, "utils: Failed to write pid");
  EXPECT_EQ(MessageOf(err), "utils: Failed to write pid");
}

TEST(ErrorStack, FirstFrameIsTheFunctionThatMadeTheError) {
  Err err = makeInnermost();
  const auto& frames = err->Record()->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().name, "quorin::errortypes::(anonymous namespace)::makeInnermost()");
  EXPECT_EQ(frames.front().file, th::SelfExecutable());
  EXPECT_LE(frames.size(), 200u);
}

TEST(ErrorStack, TwoLinesPerFrameInTheFrameLineFormat) {
  std::string stack = stackOf(makeInnermost());
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack.back(), '\n');
  std::istringstream lines(stack);
  std::string name, frame;
  while (std::getline(lines, name) && std::getline(lines, frame)) {
    EXPECT_THAT(frame, MatchesRegex("\t.*:[0-9]+ \\+0x[0-9a-f]+"));
    // Steps over the three characters of +0x to the first hex digit. It must not be 0, which rules
    // out both a null address and zero padding.
    EXPECT_NE(frame.substr(frame.find("+0x") + 3, 1), "0");
  }
}

[[gnu::noinline]] Err deepError(int depth) {
  if (depth == 0) return New<ReadError>("deep");
  Err err = deepError(depth - 1);
  asm volatile("" ::: "memory");  // keep the recursion out of a loop
  return err;
}

TEST(ErrorStack, AtMostTwoHundredFrames) {
  // Depth 300 makes 301 nested calls, so the recursion alone exceeds the limit and the count must
  // be exactly 200.
  EXPECT_EQ(deepError(300)->Record()->Frames().size(), 200u);
}

TEST(ErrorStack, ResolvedOnceWhenAskedConcurrently) {
  Err err = makeInnermost();
  std::string a, b;
  std::thread t1([&] { a = err->Text(); });
  std::thread t2([&] { b = err->Text(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

// ---- Resident cost, in a fresh process ----

#ifdef __SANITIZE_THREAD__
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Private memory, what a symboliser keeps: mapped program files are the
// system's shared page cache.
long anonymousResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Prints the growth of private memory for the first error text, then for
// twenty more (freed at once, which the sanitizers' allocator holds on to
// for a while), and the first text.
TEST(Helper, FirstErrorText) {
  if (!th::InHelperMode("first-error")) GTEST_SKIP() << "helper process only";
  const long before = anonymousResidentKib();
  const std::string first = textOfAFreshError();
  const long afterFirst = anonymousResidentKib();
  for (int i = 0; i < 20; ++i) textOfAFreshError();
  const long afterLater = anonymousResidentKib();
  std::cout << "@first=" << afterFirst - before << "\n@later=" << afterLater - afterFirst << "\n@text=" << first
            << std::flush;
}

TEST(ErrorStack, FirstErrorCostsLittleResidentMemoryAndNamesItsFunctions) {
  command::Cmd helper = th::StartHelper(th::SelfExecutable(), "Helper.FirstErrorText", "first-error");
  const std::string out = th::ReadToEnd(helper.StdoutPipe().Get());
  helper.Process()->Wait();
  long first = -1, later = -1;
  const std::size_t report = out.find("@first=");
  ASSERT_NE(report, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + report, "@first=%ld\n@later=%ld\n", &first, &later), 2) << out;
  // ThreadSanitizer's shadow takes several bytes for each byte touched.
  if (!kThreadSanitizer) {
    EXPECT_LE(first, 1024) << "KiB";
    EXPECT_LE(later, 1024) << "KiB";
  }
  const std::string text = out.substr(out.find("@text=", report) + 6);
  EXPECT_THAT(text, StartsWith("utils: Failed to stat /x\nORIGINAL STACK TRACE:\n"
                               "quorin::errortypes::(anonymous namespace)::makeInnermost()\n\t"));
  EXPECT_THAT(text, HasSubstr("\nquorin::errortypes::(anonymous namespace)::textOfAFreshError()\n"));
}

}  // namespace
}  // namespace quorin::errortypes
