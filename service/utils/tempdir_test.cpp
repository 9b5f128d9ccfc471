#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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
constexpr uid_t kOtherUser = 12345;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constants::Development = false;
    std::filesystem::remove_all(kTemp);
    std::filesystem::remove_all(kElsewhere);
    ASSERT_EQ(::mkdir(kElsewhere, 0755), 0);
    WriteText(std::string(kElsewhere) + "/keep", "kept");
  }
  void TearDown() override {
    std::filesystem::remove_all(kTemp);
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
    EXPECT_EQ(ReadAll(std::string(kElsewhere) + "/keep"), "kept");
    EXPECT_EQ(ModeOf(kElsewhere), 0755u);
    EXPECT_EQ(Lstat(kElsewhere).st_uid, ::geteuid());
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
  ASSERT_EQ(::symlink((std::string(kElsewhere) + "/keep").c_str(), "/tmp/quorin/keep-link"), 0);
  for (const char* path : {"/tmp/quorin/sub/planted.conf", "/tmp/quorin/sub", kTemp}) {
    ASSERT_EQ(::lchown(path, kOtherUser, kOtherUser), 0);
  }
  expectFreshOwnDirectory();
  expectElsewhereUntouched();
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
  std::string target = std::string(kElsewhere) + "/keep";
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
