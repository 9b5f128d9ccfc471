/*
 * Pins the exact text of console and file lines by formatting entries built with one fixed time.
 * SetUp switches the process to UTC before each test, so the expected stamp holds whatever the
 * machine's own zone. The zone test changes TZ itself and sets UTC again before its last check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "service/logger/internal.h"

namespace quorin::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::Not;

// sys_days counts from midnight UTC, so this is 15:04:05 UTC; kStamp matches it only while the
// zone is UTC.
const auto kTime = std::chrono::sys_days{std::chrono::year{2006} / 1 / 2} + 15h + 4min + 5s;
constexpr const char* kStamp = "[2006-01-02 15:04:05]";

void setZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  static log::Entry entry(log::Level level, std::string message, log::Fields fields = {}) {
    return {kTime, level, std::move(message), std::move(fields)};
  }
};

TEST_F(FormatTest, LevelTags) {
  const std::pair<log::Level, std::string> cases[] = {
      {log::Level::Panic, "[PANC]"}, {log::Level::Fatal, "[FATL]"}, {log::Level::Error, "[ERRO]"},
      {log::Level::Warn, "[WARN]"},  {log::Level::Info, "[INFO]"},  {log::Level::Debug, ""},
      {log::Level::Trace, ""},
  };
  // Without a tag the gap follows the stamp directly.
  for (const auto& [level, tag] : cases) {
    EXPECT_EQ(format(entry(level, "main: Service starting")), kStamp + tag + "  main: Service starting\n");
    EXPECT_EQ(formatPlain(entry(level, "main: Service starting")), kStamp + tag + " main: Service starting\n");
  }
}

TEST_F(FormatTest, FieldsInAscendingByteOrderWhateverTheCallOrder) {
  // Byte order puts "M" (0x4D) before "_" (0x5F) before "a" (0x61), so Mode leads and _x precedes
  // a. formatEntry does no sorting, so this also pins the order in which log::Fields iterates.
  log::Entry e = entry(log::Level::Info, "profile: Starting \"x\"",
                       {{"profile_id", "p1"}, {"mode", "ovpn"}, {"_x", "u"}, {"Mode", "M"}, {"a", ""}});
  EXPECT_EQ(format(e), std::string(kStamp) +
                           "[INFO]  profile: Starting \"x\"  Mode=\"M\"  _x=\"u\"  a=\"\"  mode=\"ovpn\"  "
                           "profile_id=\"p1\"\n");
  EXPECT_EQ(formatPlain(e), std::string(kStamp) +
                                "[INFO] profile: Starting \"x\" Mode=\"M\" _x=\"u\" a=\"\" mode=\"ovpn\" "
                                "profile_id=\"p1\"\n");
}

[[gnu::noinline]] Err failingRead() {
  return errortypes::Wrapf<errortypes::ReadError>(errortypes::Foreign("no such file or directory"),
                                                  "utils: Failed to read %s", "/var/run/quorin.pid");
}

TEST_F(FormatTest, ErrorChainOnItsOwnLinesAfterTheFields) {
  Err err = errortypes::Wrap<errortypes::WriteError>(failingRead(), "main: Failed to init pid");
  log::Entry e = entry(log::Level::Error, "main: Failed", {{"error", err}, {"profile_id", "p1"}});
  // The trace is read from the cause itself, since its frames differ between builds.
  std::string text =
      "main: Failed to init pid\nutils: Failed to read /var/run/quorin.pid\nno such file or directory\n"
      "ORIGINAL STACK TRACE:\n" +
      errortypes::CauseOf(err)->Record()->GetStack();
  EXPECT_EQ(err->Text(), text);
  // profile_id stays on the first line although "error" sorts before it. Equality also needs the
  // trace to end in a line feed, or formatEntry would add one.
  EXPECT_EQ(format(e), std::string(kStamp) + "[ERRO]  main: Failed  profile_id=\"p1\"\n" + text);
  EXPECT_EQ(formatPlain(e), std::string(kStamp) + "[ERRO] main: Failed profile_id=\"p1\"\n" + text);
  EXPECT_THAT(format(e), Not(EndsWith("\n\n")));
}

TEST_F(FormatTest, ErrorTextOrNothing) {
  // An empty text and a null Err both add no error line, leaving just the closing line feed.
  const std::pair<log::Value, std::string> cases[] = {
      {"plain words", "\nplain words\n"},
      {"", "\n"},
      {Err(), "\n"},
      {errortypes::Foreign("ends in a line feed\n"), "\nends in a line feed\n"},
  };
  for (const auto& [value, tail] : cases) {
    EXPECT_EQ(format(entry(log::Level::Warn, "m", {{"error", value}})), std::string(kStamp) + "[WARN]  m" + tail);
  }
}

TEST_F(FormatTest, MessageIsNeitherQuotedNorGivenASecondLineFeed) {
  EXPECT_EQ(format(entry(log::Level::Info, "line \"one\"\t\n")), std::string(kStamp) + "[INFO]  line \"one\"\t\n");
  EXPECT_EQ(formatPlain(entry(log::Level::Info, "line\n")), std::string(kStamp) + "[INFO] line\n");
}

TEST_F(FormatTest, ValueLiterals) {
  const std::pair<log::Value, std::string> cases[] = {
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"goroutine 1\n\tmain.go:12 +0x1d\n", R"("goroutine 1\n\tmain.go:12 +0x1d\n")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\x00esc\x1b del\x7f")"},
      {"bell\a bs\b vt\v ff\f cr\r", R"("bell\a bs\b vt\v ff\f cr\r")"},
      {"bad \xc3 utf8 \xff", R"("bad \xc3 utf8 \xff")"},
      {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac", "\"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac\""},
      {"zero\xe2\x80\x8bwidth bom\xef\xbb\xbf", R"("zero\u200bwidth bom\ufeff")"},
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")"},
      {std::vector<std::string>{"10.0.0.1", "a\"b"}, R"(list{"10.0.0.1", "a\"b"})"},
      {std::vector<std::string>{}, "list{}"},
      {log::TextList{}, "list(absent)"},
      {log::Any{"std::runtime_error", "boom"}, R"(std::runtime_error("boom"))"},
  };
  for (const auto& [value, literal] : cases) {
    EXPECT_EQ(format(entry(log::Level::Info, "m", {{"k", value}})),
              std::string(kStamp) + "[INFO]  m  k=" + literal + "\n")
        << literal;
  }
}

TEST_F(FormatTest, TimeInTheLocalZone) {
  // POSIX zone strings count hours west of UTC, so XST-3 is three hours ahead, 15 + 3 = 18, and
  // YST10 ten behind, 15 - 10 = 5.
  setZone("XST-3");
  EXPECT_EQ(formatTime(kTime), "[2006-01-02 18:04:05]");
  setZone("YST10");
  EXPECT_EQ(formatTime(kTime), "[2006-01-02 05:04:05]");
  setZone("UTC");
  // Milliseconds are cut, not rounded: 15:04:05.999 still prints 05.
  EXPECT_EQ(formatTime(kTime + 999ms), kStamp);
}

}  // namespace
}  // namespace quorin::logger
