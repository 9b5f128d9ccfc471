/*
 * Exercises the output log through real files: creation, rotation, clearing and the error text of
 * a failing step. The fixture holds one profile with id p1 and names its two generations. Tests
 * plant a file of known size or text, call the log functions and compare the bytes and modes left
 * on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "service/sprofile/sprofile.h"
#include "service/sprofile/testing_helpers.h"

namespace quorin::sprofile {
namespace {

using namespace testing_helpers;
namespace fs = std::filesystem;

class SprofileLog : public StoreTest {
 protected:
  SprofileLog() { s.Id = "p1"; }
  std::string current() const { return InDir("p1.log"); }
  std::string previous() const { return InDir("p1.log.1"); }
  Sprofile s;
};

TEST_F(SprofileLog, FirstLineCreatesTheLogHoldingExactlyIt) {
  ASSERT_EQ(s.PushOutput("first line\n"), nullptr);
  EXPECT_EQ(ReadText(current()), "first line\n");
  EXPECT_EQ(ModeOf(current()), 0644u);
  // Text is appended as given, with no line break added, so these two calls together make one
  // line.
  ASSERT_EQ(s.PushOutput("no break"), nullptr);
  ASSERT_EQ(s.PushOutput("\n"), nullptr);
  auto [text, err] = s.GetOutput();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, "first line\nno break\n");
  EXPECT_FALSE(fs::exists(previous()));
}

TEST_F(SprofileLog, RotatesFromAMillionBytesBeforeWriting) {
  struct Case {
    std::size_t size;
    bool rotated;
  } cases[] = {{999'999, false}, {1'000'000, true}, {1'000'001, true}};
  for (const Case& c : cases) {
    std::string old(c.size, 'x');
    WriteText(current(), old);
    // Planted anew for each case: a rotation shows as this text being overwritten, no rotation as
    // it surviving.
    WriteText(previous(), "older\n");
    ASSERT_EQ(s.PushOutput("line\n"), nullptr) << c.size;
    if (c.rotated) {
      EXPECT_EQ(ReadText(previous()), old) << c.size;
      EXPECT_EQ(ReadText(current()), "line\n") << c.size;
      EXPECT_EQ(ModeOf(current()), 0644u) << c.size;
    } else {
      EXPECT_EQ(ReadText(previous()), "older\n") << c.size;
      EXPECT_EQ(ReadText(current()), old + "line\n") << c.size;
    }
  }
}

TEST_F(SprofileLog, LogThatGrewPastTheThresholdRotatesOnTheNextCall) {
  WriteText(current(), std::string(999'999, 'x'));
  // The size is tested before writing: 999,999 is below the limit, so the 5 bytes are added and
  // make 1,000,004. The next call finds that size and rotates.
  ASSERT_EQ(s.PushOutput("over\n"), nullptr);
  EXPECT_EQ(fs::file_size(current()), 1'000'004u);
  ASSERT_EQ(s.PushOutput("next\n"), nullptr);
  EXPECT_EQ(fs::file_size(previous()), 1'000'004u);
  EXPECT_EQ(ReadText(current()), "next\n");
}

TEST_F(SprofileLog, ClearLogEmptiesOrCreatesAndLeavesTheOldGeneration) {
  WriteText(previous(), "older\n");
  ASSERT_EQ(ClearLog("p1"), nullptr);
  EXPECT_EQ(ReadText(current()), "");
  EXPECT_EQ(ModeOf(current()), 0600u);
  auto [text, err] = s.GetOutput();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, "");

  fs::remove(current());
  ASSERT_EQ(s.PushOutput("line\n"), nullptr);
  // The append made the file with 0644, and clearing it must not turn that into 0600.
  ASSERT_EQ(ClearLog("p1"), nullptr);
  EXPECT_EQ(ReadText(current()), "");
  EXPECT_EQ(ModeOf(current()), 0644u);
  EXPECT_EQ(ReadText(previous()), "older\n");
  ASSERT_EQ(s.PushOutput("after\n"), nullptr);
  EXPECT_EQ(ReadText(current()), "after\n");
}

TEST_F(SprofileLog, FailuresCarryTheirStep) {
  ExpectError<errortypes::ReadError>(s.GetOutput().second, "sprofile: Failed to read log file");

  // A non-empty directory as the old generation cannot be replaced.
  fs::create_directories(previous() + "/keep");
  // Exactly the threshold, so the append has to rotate first and meets the directory planted
  // above.
  WriteText(current(), std::string(1'000'000, 'x'));
  ExpectError<errortypes::WriteError>(s.PushOutput("line\n"), "sprofile: Failed to rotate log file");
  EXPECT_EQ(fs::file_size(current()), 1'000'000u) << "the line is not written";

  fs::remove_all(GetPath());
  // No log is left to rotate, so the append gets as far as opening the file.
  ExpectError<errortypes::WriteError>(s.PushOutput("line\n"), "sprofile: Failed to open log file");
  ExpectError<errortypes::WriteError>(ClearLog("p1"), "utils: Failed to create '" + current() + "'");
}

}  // namespace
}  // namespace quorin::sprofile
