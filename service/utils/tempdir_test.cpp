#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <thread>

#include "service/constants/constants.h"
#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using testing_helpers::Lstat;
using testing_helpers::ModeOf;
using testing_helpers::ReadAll;
using testing_helpers::WriteText;

constexpr const char* kTemp = "/tmp/quorin";
constexpr const char* kElsewhere = "/tmp/quorin-elsewhere";
constexpr const char* kElsewhereFile = "/tmp/quorin-elsewhere/keep";
constexpr uid_t kOtherUser = 12345;
// Where the attacker stops churning once the service is done.
constexpr const char* kStopFile = "/tmp/quorin-stop";
constexpr int kDeepTreeDepth = 20000;

// ---- Attacks of an unprivileged local user ----

// Starts this test program again as the unprivileged user "nobody", running
// only the helper case testCase in mode; its standard output is piped.
command::Cmd startAsNobody(const std::string& testCase, const std::string& mode) {
  command::Cmd cmd("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                               testing_helpers::SelfExecutable(), "--gtest_filter=" + testCase});
  cmd.Stdout = command::Stream::Pipe;
  ::setenv(testing_helpers::kHelperVariable, mode.c_str(), 1);
  Err err = cmd.Start();
  ::unsetenv(testing_helpers::kHelperVariable);
  EXPECT_EQ(err, nullptr) << err->Text();
  return cmd;
}

// Plants at the path a tree of directories far deeper than any descriptor
// limit, each level holding a file and links to the victims outside.
TEST(Helper, PlantsDeepTree) {
  if (!testing_helpers::InHelperMode("deep-tree")) GTEST_SKIP() << "helper process only";
  ASSERT_EQ(::mkdir(kTemp, 0755), 0);
  command::Fd dir(::open(kTemp, O_RDONLY | O_DIRECTORY));
  for (int depth = 0; depth < kDeepTreeDepth; ++depth) {
    ASSERT_TRUE(dir) << depth;
    ASSERT_EQ(::symlinkat(kElsewhere, dir.Get(), "dir-link"), 0);
    ASSERT_EQ(::symlinkat(kElsewhereFile, dir.Get(), "file-link"), 0);
    command::Fd file(::openat(dir.Get(), "planted", O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::mkdirat(dir.Get(), "d", 0755), 0);
    dir.Reset(::openat(dir.Get(), "d", O_RDONLY | O_DIRECTORY));
  }
  std::cout << "\nPLANTED\n" << std::flush;
}

// Keeps trying to take the path with a directory holding a file, a file,
// or links to the victims, so that whatever is removed from there comes back
// at once, until the stop file appears (or a minute has passed); announces
// itself after its first try.
TEST(Helper, ChurnsTempEntry) {
  if (!testing_helpers::InHelperMode("churn")) GTEST_SKIP() << "helper process only";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool announced = false;
  for (long round = 0; ::access(kStopFile, F_OK) != 0 && std::chrono::steady_clock::now() < deadline; ++round) {
    switch (round % 4) {
      case 0:
        if (::mkdir(kTemp, 0777) == 0) ::close(::open("/tmp/quorin/planted", O_WRONLY | O_CREAT, 0666));
        break;
      case 1: ::close(::open(kTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666)); break;
      case 2: ::symlink(kElsewhere, kTemp); break;
      case 3: ::symlink(kElsewhereFile, kTemp); break;
    }
    if (!announced) {
      std::cout << "\nCHURNING\n" << std::flush;
      announced = true;
    }
  }
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constants::Development = false;
    std::filesystem::remove_all(kTemp);
    std::filesystem::remove_all(kElsewhere);
    ASSERT_EQ(::mkdir(kElsewhere, 0755), 0);
    WriteText(kElsewhereFile, "kept");
    std::filesystem::permissions(kElsewhereFile, std::filesystem::perms(0644));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(kStopFile, ignored);
    std::filesystem::remove_all(kTemp, ignored);
    std::filesystem::remove_all(kElsewhere);
  }

  static void expectFreshOwnDirectory() {
    auto [path, err] = GetTempDir();
    ASSERT_EQ(err, nullptr) << err->Text();
    EXPECT_EQ(path, kTemp);
    struct stat st = Lstat(kTemp);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(kTemp));
  }
  static void expectElsewhereUntouched() {
    EXPECT_EQ(ReadAll(kElsewhereFile), "kept");
    EXPECT_EQ(ModeOf(kElsewhere), 0755u);
    EXPECT_EQ(Lstat(kElsewhere).st_uid, ::geteuid());
    EXPECT_EQ(ModeOf(kElsewhereFile), 0644u);
    EXPECT_EQ(Lstat(kElsewhereFile).st_uid, ::geteuid());
  }
  // What the preparation opened is this user's private directory, named by the path.
  static void expectOwnPrivateDirectoryOpened(const TempDir& dir) {
    struct stat opened {};
    ASSERT_EQ(::fstat(dir.Fd(), &opened), 0);
    EXPECT_TRUE(S_ISDIR(opened.st_mode));
    EXPECT_EQ(opened.st_uid, ::geteuid());
    EXPECT_EQ(opened.st_mode & 07777, 0700u);
    struct stat named = Lstat(kTemp);
    EXPECT_EQ(named.st_dev, opened.st_dev);
    EXPECT_EQ(named.st_ino, opened.st_ino);
  }
  // Nothing of a swapped-out entry is left beside the directory.
  static void expectNoLeftovers() {
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith(".quorin")));
    }
  }
};

TEST_F(TempDirTest, MissingIsCreated) { expectFreshOwnDirectory(); }

TEST_F(TempDirTest, LinkToAnotherDirectoryIsReplaced) {
  ASSERT_EQ(::symlink(kElsewhere, kTemp), 0);
  expectFreshOwnDirectory();
  expectElsewhereUntouched();
}

TEST_F(TempDirTest, DanglingLinkIsReplaced) {
  ASSERT_EQ(::symlink("/tmp/quorin-nowhere", kTemp), 0);
  expectFreshOwnDirectory();
  EXPECT_FALSE(std::filesystem::exists("/tmp/quorin-nowhere"));
}

TEST_F(TempDirTest, FileIsReplaced) {
  WriteText(kTemp, "planted");
  expectFreshOwnDirectory();
}

TEST_F(TempDirTest, DirectoryOfAnotherUserIsReplacedWithoutFollowingLinksInside) {
  ASSERT_EQ(::mkdir(kTemp, 0777), 0);
  ASSERT_EQ(::mkdir("/tmp/quorin/sub", 0777), 0);
  WriteText("/tmp/quorin/sub/planted.conf", "x");
  ASSERT_EQ(::symlink(kElsewhere, "/tmp/quorin/sub/link"), 0);
  ASSERT_EQ(::symlink(kElsewhereFile, "/tmp/quorin/keep-link"), 0);
  for (const char* path : {"/tmp/quorin/sub/planted.conf", "/tmp/quorin/sub", kTemp}) {
    ASSERT_EQ(::lchown(path, kOtherUser, kOtherUser), 0);
  }
  expectFreshOwnDirectory();
  expectElsewhereUntouched();
}

TEST_F(TempDirTest, DeepForeignTreeIsRemovedWithoutFollowingItsLinks) {
  command::Cmd attacker = startAsNobody("Helper.PlantsDeepTree", "deep-tree");
  EXPECT_THAT(testing_helpers::ReadToEnd(attacker.StdoutPipe().Get()), ::testing::HasSubstr("PLANTED"));
  ASSERT_TRUE(attacker.Process()->Wait().Success());
  ASSERT_EQ(Lstat(kTemp).st_uid, 65534u);
  expectFreshOwnDirectory();
  expectElsewhereUntouched();
  expectNoLeftovers();
}

// While another user keeps replacing the entry, every preparation ends with
// this user's private directory, and files made through it land there.
TEST_F(TempDirTest, PreparationWinsAgainstAnEntryReplacedInALoop) {
  constexpr int kPreparations = 300;
  command::Cmd attacker = startAsNobody("Helper.ChurnsTempEntry", "churn");
  ASSERT_THAT(testing_helpers::ReadUntil(attacker.StdoutPipe().Get(), "CHURNING"), ::testing::HasSubstr("CHURNING"));
  for (int i = 0; i < kPreparations; ++i) {
    SCOPED_TRACE(i);
    auto [dir, err] = OpenTempDir();
    ASSERT_EQ(err, nullptr) << err->Text();
    expectOwnPrivateDirectoryOpened(dir);
    ASSERT_EQ(dir.CreateWrite("a.conf", "client\n", 0600), nullptr);
    EXPECT_EQ(ReadAll("/tmp/quorin/a.conf"), "client\n");
    // Give the path back to the attacker for the next round.
    ASSERT_EQ(::unlinkat(dir.Fd(), "a.conf", 0), 0);
    ASSERT_EQ(::rmdir(kTemp), 0);
  }
  WriteText(kStopFile, "");
  EXPECT_TRUE(attacker.Process()->Wait().Success());
  expectElsewhereUntouched();
  expectNoLeftovers();
}

TEST_F(TempDirTest, OwnDirectoryIsKeptWithItsContentAndMadePrivate) {
  ASSERT_EQ(::mkdir(kTemp, 0755), 0);
  ASSERT_EQ(::chmod(kTemp, 0777), 0);
  WriteText("/tmp/quorin/profile.conf", "conf");
  auto [path, err] = GetTempDir();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ModeOf(kTemp), 0700u);
  EXPECT_EQ(ReadAll("/tmp/quorin/profile.conf"), "conf");
}

TEST_F(TempDirTest, CreateWriteReplacesWithoutFollowingLinks) {
  auto [dir, err] = OpenTempDir();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(dir.Join("a"), "/tmp/quorin/a");
  const std::string target = kElsewhereFile;
  ASSERT_EQ(::symlink(target.c_str(), "/tmp/quorin/a-up.sh"), 0);
  WriteText("/tmp/quorin/a.conf", "an older, longer configuration");

  ASSERT_EQ(dir.CreateWrite("a-up.sh", "#!/bin/bash\n", 0755), nullptr);
  ASSERT_EQ(dir.CreateWrite("a.conf", "client\n", 0600), nullptr);
  EXPECT_TRUE(S_ISREG(Lstat("/tmp/quorin/a-up.sh").st_mode));
  EXPECT_EQ(ReadAll("/tmp/quorin/a-up.sh"), "#!/bin/bash\n");
  EXPECT_EQ(ModeOf("/tmp/quorin/a-up.sh"), 0755u);
  EXPECT_EQ(ReadAll("/tmp/quorin/a.conf"), "client\n");
  EXPECT_EQ(ModeOf("/tmp/quorin/a.conf"), 0600u);
  expectElsewhereUntouched();
}

TEST_F(TempDirTest, CreateWriteTakesOnlyPlainNames) {
  auto [dir, err] = OpenTempDir();
  ASSERT_EQ(err, nullptr);
  for (const char* name : {"", ".", "..", "../quorin-elsewhere/keep", "sub/x"}) {
    SCOPED_TRACE(name);
    testing_helpers::ExpectError<errortypes::WriteError>(
        dir.CreateWrite(name, "x", 0600), "utils: Failed to create '/tmp/quorin/" + std::string(name) + "'");
  }
  expectElsewhereUntouched();
}

// Every caller ends with the same directory, and no preparation removes
// what another caller has already written into it.
TEST_F(TempDirTest, ConcurrentPreparationsShareOneDirectory) {
  WriteText(kTemp, "planted");
  constexpr int kCallers = 16;
  std::vector<Err> errors(kCallers);
  std::latch start(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([i, &errors, &start] {
        start.arrive_and_wait();
        auto [dir, err] = OpenTempDir();
        errors[i] = err ? err : dir.CreateWrite("file" + std::to_string(i), "x", 0600);
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], nullptr) << i;
    EXPECT_EQ(ReadAll("/tmp/quorin/file" + std::to_string(i)), "x") << i;
  }
}

TEST_F(TempDirTest, InitTempDirDoesNothingInProduction) {
  EXPECT_EQ(InitTempDir(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(kTemp));
}

}  // namespace
}  // namespace quorin::utils
