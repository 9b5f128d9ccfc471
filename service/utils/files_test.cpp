/*
 * Runs the directory and file helpers against a real file system, each test inside its own
 * ScratchDir so that none depends on another. Failures are provoked with real obstacles, such as a
 * regular file where a directory is needed, and are checked by error type and message.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using testing_helpers::ExpectError;
using testing_helpers::ModeOf;
using testing_helpers::ReadAll;
using testing_helpers::ScratchDir;
using testing_helpers::WriteText;

TEST(ExistsDir, TellsDirectoriesFromTheRest) {
  ScratchDir dir;
  WriteText(dir.Join("file"), "x");
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  // stat follows links, so a link to a directory has to count as one.
  ASSERT_EQ(::symlink(dir.Join("sub").c_str(), dir.Join("link").c_str()), 0);
  struct Case {
    std::string name;
    bool want;
  };
  for (const Case& c : {Case{"missing", false}, Case{"file", false}, Case{"sub", true}, Case{"link", true}}) {
    auto [exists, err] = ExistsDir(dir.Join(c.name));
    EXPECT_EQ(exists, c.want) << c.name;
    EXPECT_EQ(err, nullptr) << c.name;
  }
}

TEST(ExistsDir, OtherFailureIsAReadError) {
  ScratchDir dir;
  WriteText(dir.Join("file"), "x");
  // Looking below a regular file fails with ENOTDIR, which unlike ENOENT is not taken as plain
  // absence.
  std::string path = dir.Join("file/below");
  auto [exists, err] = ExistsDir(path);
  EXPECT_FALSE(exists);
  ExpectError<errortypes::ReadError>(err, "utils: Failed to stat " + path);
}

TEST(ExistsMkdir, CreatesMissingParentsWithTheMode) {
  ScratchDir dir;
  std::string path = dir.Join("a/b/c");
  ASSERT_EQ(ExistsMkdir(path, 0700), nullptr);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  // Repeating the call on the existing path has to succeed.
  EXPECT_EQ(ExistsMkdir(path, 0700), nullptr);
}

TEST(ExistsMkdir, FileInTheWayFails) {
  ScratchDir dir;
  std::string path = dir.Join("file");
  WriteText(path, "x");
  ExpectError<errortypes::WriteError>(ExistsMkdir(path, 0700), "utils: Failed to mkdir " + path);
}

TEST(CreateWrite, ReplacesLongerContentAndKeepsTheMode) {
  ScratchDir dir;
  std::string path = dir.Join("conf");
  WriteText(path, "a much longer earlier content");
  // Differs from the 0600 passed below, so the check shows that mode is ignored for a file that
  // already exists.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(CreateWrite(path, "new", 0600), nullptr);
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(CreateWrite, NewFileGetsTheMode) {
  ScratchDir dir;
  std::string path = dir.Join("conf");
  // The length is given because the constructor would otherwise stop at the NUL and keep just
  // "bin".
  ASSERT_EQ(CreateWrite(path, std::string("bin\0ary", 7), 0600), nullptr);
  EXPECT_EQ(ReadAll(path), std::string("bin\0ary", 7));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(CreateWrite, MissingDirectoryIsACreateError) {
  ScratchDir dir;
  std::string path = dir.Join("missing/conf");
  ExpectError<errortypes::WriteError>(CreateWrite(path, "x", 0600), "utils: Failed to create '" + path + "'");
}

TEST(Create, OpensForReadingAndWritingAndEmpties) {
  ScratchDir dir;
  std::string path = dir.Join("f");
  WriteText(path, "old content");
  auto [fd, err] = Create(path, 0600);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(::write(fd.Get(), "abc", 3), 3);
  char buf[8] = {};
  // pread at offset 0 reads back 3 bytes, not the 11 of the old content, so Create truncated the
  // file.
  EXPECT_EQ(::pread(fd.Get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_EQ(::fcntl(fd.Get(), F_GETFD), FD_CLOEXEC);
}

}  // namespace
}  // namespace quorin::utils
