/*
 * Drives Supervisor pass by pass against real files, recorded tool calls and captured log lines,
 * with a callback that notes which saved names it is asked to start. The fixture makes the profile
 * directory and clears the recorded calls before each test, so counts start from zero. Run itself
 * never returns normally, so its timing is tested on a fake clock with an exception as the way
 * out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "service/main/main.h"
#include "service/profile/engine_testing.h"
#include "service/profile/testing_helpers.h"
#include "service/utils/tool_testing.h"

namespace quorin::main {
namespace {

namespace fs = std::filesystem;
namespace ph = profile::testing_helpers;
using namespace std::chrono_literals;
using namespace utils::tool_testing;
using profile::engine_testing::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kBundle = "/Applications/Quorin Connect Client.app";
// One start of the uninstall command is expected to leave just this call, the first of its &&
// chain.
const std::string kUninstallCall = "sudo\tlaunchctl\tunload\t/Library/LaunchDaemons/com.quorin.service.plist";
const std::string kDir = "/var/lib/quorin-client/profiles/temp";

int count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

TEST(Exists, Paths) {
  // The paths are absolute, so the test goes on only as a child of process 1.
  ASSERT_EQ(::getppid(), 1) << "run through ctest";
  fs::create_directories("/var/tmp/ex/dir");
  WriteText("/var/tmp/ex/file", "x");
  fs::create_symlink("/var/tmp/ex/none", "/var/tmp/ex/dangling");
  struct Case {
    std::string path;
    bool found;
    bool failed;
  };
  // A missing name and a dangling link are plain absence; a path that goes through a regular file
  // fails with ENOTDIR, which is an error.
  for (const Case& c : std::vector<Case>{{"/var/tmp/ex/dir/", true, false},
                                         {"/var/tmp/ex/file", true, false},
                                         {"/var/tmp/ex/none", false, false},
                                         {"/var/tmp/ex/dangling", false, false},
                                         {"", false, false},
                                         {"/var/tmp/ex/file/", false, true},
                                         {"/var/tmp/ex/file/below", false, true}}) {
    auto [found, err] = exists(c.path);
    EXPECT_EQ(found, c.found) << c.path;
    EXPECT_EQ(err != nullptr, c.failed) << c.path;
  }
}

class SupervisorTest : public ph::RegistryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getppid(), 1) << "run through ctest";
    RegistryTest::SetUp();
    fs::create_directories(kDir);
    ClearCalls();
  }

  Supervisor supervisor(std::vector<std::string>* started = nullptr, Err result = nullptr) {
    // started is held as a pointer and must outlive the supervisor; each call hands back the same
    // result.
    return Supervisor(kDir, [started, result](const std::string& name) {
      if (started) started->push_back(name);
      return result;
    });
  }

  static void passes(Supervisor& s, int n) {
    for (int i = 0; i < n; ++i) s.Pass();
  }

  // The uninstall commands run in the background: give them time to record.
  static std::vector<std::string> uninstallsAfter(std::size_t expected) {
    // With 0 expected this returns at once, and the pause after it gives an unwanted call time to
    // show up.
    Eventually([&] { return CallsOf("sudo").size() >= expected; }, 3s);
    std::this_thread::sleep_for(100ms);
    return CallsOf("sudo");
  }

  LogCapture logs_;
};

TEST_F(SupervisorTest, UninstallsOnlyAfterThreePassesWithTheBundleMissing) {
  Supervisor s = supervisor();
  passes(s, 3);
  EXPECT_THAT(uninstallsAfter(0), IsEmpty());
  fs::remove_all(kBundle);
  passes(s, 2);
  EXPECT_THAT(uninstallsAfter(0), IsEmpty());
  s.Pass();
  EXPECT_THAT(uninstallsAfter(1), ElementsAre(kUninstallCall));
  // Every further pass while it stays missing starts it again.
  s.Pass();
  EXPECT_THAT(uninstallsAfter(2), ElementsAre(kUninstallCall, kUninstallCall));
  EXPECT_EQ(count(logs_.Messages(), "main: Quorin Path not found, unloading service."), 2);
}

TEST_F(SupervisorTest, ABundleBackInTimeOrUnreadableIsKept) {
  Supervisor s = supervisor();
  fs::remove_all(kBundle);
  passes(s, 2);
  fs::create_directories(kBundle);
  s.Pass();
  fs::remove_all(kBundle);
  // Two missing, one present, two missing: five passes without three misses in a row.
  passes(s, 2);
  // A file where the bundle was cannot be examined as a directory.
  WriteText(kBundle, "not a bundle");
  // The checked path ends in a slash, so stat() on a file fails with ENOTDIR and the count goes
  // back to 0.
  passes(s, 4);
  EXPECT_THAT(uninstallsAfter(0), IsEmpty());
  EXPECT_EQ(count(logs_.Messages(), "main: Quorin Path not found, unloading service."), 0);
}

TEST_F(SupervisorTest, StopsProfilesWhoseConfigurationIsGone) {
  WriteText("/var/tmp/kept.ovpn", "client\n");
  WriteText("/var/tmp/gone.ovpn", "client\n");
  // blank keeps an empty ConfPath, which counts as not found, so the first pass stops it.
  profile::ProfilePtr kept = ph::NewProfile("kept"), gone = ph::NewProfile("gone"), blank = ph::NewProfile("blank");
  kept->ConfPath = "/var/tmp/kept.ovpn";
  gone->ConfPath = "/var/tmp/gone.ovpn";
  for (const auto& p : {kept, gone, blank}) {
    ph::Register(p);
    WriteText(kDir + "/" + p->Id, "saved");
  }
  std::vector<std::string> started;
  Supervisor s = supervisor(&started);
  s.Pass();
  EXPECT_THAT(profile::GetProfiles(), ElementsAre(testing::Key("gone"), testing::Key("kept")));
  EXPECT_FALSE(fs::exists(kDir + "/blank"));
  fs::remove("/var/tmp/gone.ovpn");
  s.Pass();
  EXPECT_THAT(profile::GetProfiles(), ElementsAre(testing::Key("kept")));
  EXPECT_FALSE(fs::exists(kDir + "/gone"));
  EXPECT_TRUE(fs::exists(kDir + "/kept"));
  // kept is skipped as registered, and the files of the other two were removed before autostart
  // listed the directory.
  EXPECT_THAT(started, IsEmpty());
}

TEST_F(SupervisorTest, StartsSavedProfilesThatAreNotRegistered) {
  profile::ProfilePtr xabcx = ph::NewProfile("xabcx"), abc = ph::NewProfile("abc");
  for (const auto& p : {xabcx, abc}) {
    p->ConfPath = "/var/tmp/conf";
    ph::Register(p);
  }
  WriteText("/var/tmp/conf", "");
  for (const char* name : {"abcd", "bc", "abc", "zz"}) WriteText(kDir + "/" + name, "saved");
  fs::create_directories(kDir + "/sub");
  std::vector<std::string> started;
  Supervisor s = supervisor(&started);
  s.Pass();
  // "bc" and "abc" occur within registered ids and are skipped; "abcd" occurs in neither, and the
  // directory "sub" counts like a file.
  EXPECT_THAT(started, ElementsAre("abcd", "sub", "zz"));
  fs::remove_all(kDir);
  s.Pass();
  EXPECT_THAT(started, ElementsAre("abcd", "sub", "zz"));
  EXPECT_EQ(count(logs_.Messages(), "main: Failed to read profile temp dir"), 1);
}

TEST_F(SupervisorTest, LogsAFailedStartOncePerFileVersion) {
  WriteText(kDir + "/bad", "saved");
  WriteText(kDir + "/worse", "saved");
  std::vector<std::string> started;
  Supervisor s = supervisor(&started, errortypes::New<errortypes::ParseError>("handler: Failed to load saved profile"));
  passes(s, 3);
  // Two files over three passes make six attempts but two log lines.
  EXPECT_EQ(started.size(), 6u);
  EXPECT_EQ(count(logs_.Messages(), "main: AutoStart failed"), 2);
  // A new version of the file, or the same file saved anew, is worth a line.
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (kDir + "/bad").c_str(), times, 0), 0);
  passes(s, 2);
  fs::remove(kDir + "/worse");
  s.Pass();
  WriteText(kDir + "/worse", "saved");
  passes(s, 2);
  // Two lines from before, one for the new time of bad and one for worse, whose entry was dropped
  // while it was gone.
  EXPECT_EQ(count(logs_.Messages(), "main: AutoStart failed"), 4);
}

struct EndOfTest {};

TEST_F(SupervisorTest, PassesFollowATickerAfterThirtySeconds) {
  WriteText(kDir + "/a", "saved");
  FakeClock clock;
  const utils::MonoTime begin = utils::MonoNow();
  std::vector<std::chrono::milliseconds> passAt;
  Supervisor s(kDir, [&](const std::string&) -> Err {
    passAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(utils::MonoNow() - begin));
    if (passAt.size() == 2) clock.Advance(2500ms);  // an overrun pass
    if (passAt.size() == 5) throw EndOfTest{};
    return nullptr;
  });
  EXPECT_THROW(s.Run(), EndOfTest);
  // The 30 s delay plus one period gives 31. The pass at 32 runs until 34.5, the late one follows
  // at once, and 35 is back on the rhythm.
  EXPECT_THAT(passAt, ElementsAre(31000ms, 32000ms, 34500ms, 35000ms, 36000ms));
}

}  // namespace
}  // namespace quorin::main
