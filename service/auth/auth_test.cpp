/*
 * Tests Init on the key file's real path, planting files of different content, mode, owner and
 * kind there. The fixture empties both the path and Key, so that each test begins like a first
 * start. Where a new key is due, expectNewKey checks that memory and file agree and that the file
 * has the right mode and owner. The tests change owners and expect files owned by root, so they
 * must run as root.
 */
#include "service/auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::auth {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::WriteText;

const std::string kPath = "/var/run/quorin.auth";

class AuthInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is removed: a failure here ends SetUp and skips the test body,
    // leaving an existing key file alone.
    ASSERT_EQ(::getppid(), 1) << "these tests write /var/run: run them in the sandbox (ctest)";
    ASSERT_EQ(utils::GetAuthPath(), kPath);
    // Removes whatever an earlier test left, which may be a directory.
    std::filesystem::remove_all(kPath);
    Key.clear();
    // The key file's mode must not depend on the caller's mask.
    previousMask_ = ::umask(077);
  }
  void TearDown() override { ::umask(previousMask_); }

  static void expectNewKey() {
    EXPECT_THAT(Key, MatchesRegex("[A-Za-z0-9]{64}"));
    EXPECT_EQ(ReadAll(kPath), Key);
    // Looks at the path itself, so a link to a regular file would not pass.
    struct stat st = utils::testing_helpers::Lstat(kPath);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Under the mask 077 from SetUp, creating the file with 0644 alone would give 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
  }

 private:
  mode_t previousMask_ = 0;
};

TEST_F(AuthInitTest, MissingFileGetsANewKeyThatTheNextStartReadsBack) {
  ASSERT_EQ(Init(), nullptr);
  expectNewKey();
  const std::string first = Key;
  // Without this, a second Init that read nothing could still pass.
  Key.clear();
  ASSERT_EQ(Init(), nullptr);
  EXPECT_EQ(Key, first);
}

// What is at the key file's path, and the key that Init then takes; no key
// means a new one replaces the file.
TEST_F(AuthInitTest, StoredFileIsTakenOnlyWhenRootAloneCanHaveWrittenIt) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::optional<std::string> key;
  };
  // Gives a function that plants the file later, once the loop has emptied the path. The explicit
  // chmod makes the mode independent of the mask.
  auto file = [](std::string content, mode_t mode = 0644, uid_t owner = 0) {
    return [=] {
      WriteText(kPath, content);
      ASSERT_EQ(::chmod(kPath.c_str(), mode), 0);
      ASSERT_EQ(::chown(kPath.c_str(), owner, 0), 0);
    };
  };
  const std::string target = ::testing::TempDir() + "auth-link-target";
  // Blanks are trimmed at the ends only, so the one inside "key with blank" stays. 0664 and 0646
  // each add a single write bit, and either is enough for a refusal.
  const Case cases[] = {
      {"short key with line break", file("abc\n"), "abc"},
      {"blanks around", file(" \t key with blank \r\n"), "key with blank"},
      {"any characters and length", file("\x01\xff!x"), "\x01\xff!x"},
      {"owner only", file("private", 0600), "private"},
      {"empty", file(""), std::nullopt},
      {"white space only", file(" \n\t\r\n"), std::nullopt},
      {"another owner", file("planted", 0644, 1000), std::nullopt},
      {"group writable", file("planted", 0664), std::nullopt},
      {"other writable", file("planted", 0646), std::nullopt},
      {"link to a root file",
       [&] {
         WriteText(target, "linked");
         ASSERT_EQ(::symlink(target.c_str(), kPath.c_str()), 0);
       },
       std::nullopt},
      {"fifo", [] { ASSERT_EQ(::mkfifo(kPath.c_str(), 0644), 0); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kPath);
    Key.clear();
    c.plant();
    // The raw content, blanks included: Init must not write its trimmed key back.
    const std::string planted = c.key ? ReadAll(kPath) : "";
    ASSERT_EQ(Init(), nullptr);
    if (c.key) {
      EXPECT_EQ(Key, *c.key);
      EXPECT_EQ(ReadAll(kPath), planted) << "left untouched";
    } else {
      expectNewKey();
    }
  }
  // Replacing the link must remove only the link, not write to or delete its target.
  EXPECT_EQ(ReadAll(target), "linked");
}

TEST_F(AuthInitTest, FailuresOfTheRandomSourceAndOfTheReset) {
  utils::RandomSource previous = utils::SetRandomSource([](std::span<unsigned char>) {
    return errortypes::New<errortypes::StackError>("random: broken");
  });
  Err err = Init();
  // Taken while the source is still broken, to learn the error that Init should pass on. Only the
  // first lines are compared.
  const std::string fromRandStr = utils::RandStr(64).second->Text();
  // Restored before the assertions, so a failed one cannot leave the broken source to later tests.
  utils::SetRandomSource(previous);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().substr(0, err->Text().find('\n')), fromRandStr.substr(0, fromRandStr.find('\n')))
      << "passed on unchanged";
  EXPECT_FALSE(std::filesystem::exists(kPath));

  // A directory can be opened for reading but is no regular file, so Init tries to unlink it,
  // which fails.
  ASSERT_EQ(::mkdir(kPath.c_str(), 0755), 0);
  err = Init();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(dynamic_cast<const WriteError*>(err.get()), nullptr);
  EXPECT_THAT(err->Text(), StartsWith("auth: Failed to reset auth key\n"));
}

}  // namespace
}  // namespace quorin::auth
