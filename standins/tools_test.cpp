/*
 * Runs the tools as real processes through the fixture and checks exit status, output and the call
 * log. Each test gets a new state directory, so its log starts empty. Within one test, state files
 * and log entries last from run to run, which the loops either clear or count on.
 */
#include <algorithm>

#include "standins/testing.h"

namespace quorin::standins::testing {
namespace {

using ToolsTest = StandinsTest;

TEST_F(ToolsTest, Md5DigestsStdin) {
  struct Case {
    std::string input;
    std::string out;
  };
  // The last input is longer than the 65536-byte buffer of ReadAll, so a single read of that size
  // cannot cover it.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e\n"},
      {"abc\n", "0bee89b07a248e27c83fc3d5951213c1\n"},
      {std::string(100000, 'a'), "1af6d6f2f682f76f80e606aeaaee1680\n"},
  };
  for (const auto& c : cases) {
    auto result = Run("md5", {}, c.input);
    EXPECT_EQ(result.status, 0) << result.err;
    // Reports the size, as the input itself may be 100000 characters long.
    EXPECT_EQ(result.out, c.out) << c.input.size();
  }
}

TEST_F(ToolsTest, UnamePrintsDarwin) {
  struct Case {
    std::string release;  // content of uname-r, empty for none
    std::vector<std::string> args;
    std::string out;
  };
  // The release is given both with and without a final line feed, and the output must end in
  // exactly one either way.
  const Case cases[] = {
      {"", {"-r"}, "21.6.0\n"},
      {"", {}, "Darwin\n"},
      {"", {"-s"}, "Darwin\n"},
      {"17.7.0\n", {"-r"}, "17.7.0\n"},
      {"19.6.0", {"-sr"}, "Darwin 19.6.0\n"},
      {"17\n", {"-r"}, "17\n"},
  };
  for (const auto& c : cases) {
    // The file from the previous case would otherwise still set the release; removing a missing
    // file is no error.
    std::filesystem::remove(StateDir() / "uname-r");
    if (!c.release.empty()) WriteState("uname-r", c.release);
    auto result = Run("uname", c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.release;
  }
  EXPECT_NE(Run("uname", {"-x"}).status, 0);
}

TEST_F(ToolsTest, RecordersLogEachCall) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // The sudo row expects status 1 and still a log line, so a failing call must be recorded too. In
  // the last row real tabs separate the fields, while a tab inside an argument appears as a
  // backslash and a t.
  const Case cases[] = {
      {"killall", {"-HUP", "mDNSResponder"}, 0, "killall\t-HUP\tmDNSResponder"},
      {"route", {"-n", "flush"}, 0, "route\t-n\tflush"},
      {"kextunload", {"-b", "net.sf.tuntaposx.tap"}, 0, "kextunload\t-b\tnet.sf.tuntaposx.tap"},
      {"launchctl", {"unload", "/Library/A B.plist"}, 0, "launchctl\tunload\t/Library/A B.plist"},
      {"sudo", {"rm", "-f", "x"}, 1, "sudo\trm\t-f\tx"},
      {"route", {}, 0, "route"},
      {"route", {"a\tb", "c\nd", "e\\f"}, 0, "route\ta\\tb\tc\\nd\te\\\\f"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.tool, c.args).status, c.status) << c.tool;
    expected.push_back(c.line);
  }
  // Comparing the whole log at once also catches extra, missing or reordered lines.
  EXPECT_EQ(Calls(), expected);
}

TEST_F(ToolsTest, SudoStopsTheUninstallChain) {
  // The shell finds sudo through the PATH set by Start. The first sudo fails, so && skips the
  // second and just one line is logged.
  auto result = Run("/bin/sh", {"-c", "sudo launchctl unload /Library/LaunchDaemons/x.plist && sudo rm -f /y"});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{"sudo\tlaunchctl\tunload\t/Library/LaunchDaemons/x.plist"});
}

TEST_F(ToolsTest, ConcurrentCallsKeepLinesWhole) {
  constexpr int callers = 32;
  std::vector<Child> children;
  // All children are started before the first Wait, so their writes to the log can overlap.
  for (int i = 0; i < callers; ++i) children.push_back(Start("killall", {"-HUP", std::to_string(i)}));
  for (const auto& child : children) EXPECT_EQ(Wait(child).status, 0);
  auto calls = Calls();
  // The order of arrival is not fixed, so both lists are sorted as text, which puts 10 before 2.
  std::sort(calls.begin(), calls.end());
  std::vector<std::string> expected;
  for (int i = 0; i < callers; ++i) expected.push_back("killall\t-HUP\t" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace quorin::standins::testing
