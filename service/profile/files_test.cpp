/*
 * Runs the four writers of a run's files through one table of expected paths, modes, contents and
 * error messages. One test writes each file, swaps it for a symbolic link and writes again; the
 * other blocks the path so that the write must fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "service/profile/testing_helpers.h"
#include "service/utils/testing_helpers.h"

namespace quorin::profile {
namespace {

using utils::testing_helpers::ExpectError;
using utils::testing_helpers::ModeOf;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::WriteText;

struct RunFile {
  const char* name;
  // Takes the profile as an argument, so one loop can drive all four writers.
  std::function<std::pair<std::string, Err>(Profile&)> write;
  std::string path;
  mode_t mode;
  std::string content;
  const char* failure;
};

std::vector<RunFile> runFiles() {
  return {
      {"config", TestAccess::Write, "/tmp/quorin/p1", 0600, "client\nremote x 1194\n", "profile: Failed to write profile"},
      {"up", TestAccess::WriteUp, "/tmp/quorin/p1-up.sh", 0755, std::string(upScript),
       "profile: Failed to write up script"},
      {"down", TestAccess::WriteDown, "/tmp/quorin/p1-down.sh", 0755, std::string(downScript),
       "profile: Failed to write down script"},
      {"block", TestAccess::WriteBlock, "/tmp/quorin/p1-block.sh", 0755, "#!/bin/bash\n",
       "profile: Failed to write block script"},
  };
}

class RunFiles : public ::testing::Test {
 protected:
  ProfilePtr p = testing_helpers::NewProfile("p1");
  // The plugin line must be filtered out and the last line, given without a line feed, must gain
  // one: hence "client\nremote x 1194\n" in the table.
  void SetUp() override { p->Data = "client\nplugin /x.so\nremote x 1194"; }
};

TEST_F(RunFiles, EachIsWrittenFreshWithItsNameModeAndContent) {
  for (const RunFile& f : runFiles()) {
    SCOPED_TRACE(f.name);
    auto [path, err] = f.write(*p);
    ASSERT_EQ(err, nullptr) << err->Text();
    EXPECT_EQ(path, f.path);
    EXPECT_EQ(ModeOf(path), f.mode);
    EXPECT_EQ(ReadAll(path), f.content);

    // create_symlink throws if the path still exists.
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/etc/hostname", path);
    ASSERT_EQ(f.write(*p).second, nullptr);
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << "a planted link is replaced, not followed";
    EXPECT_EQ(ReadAll(path), f.content);
  }
}

TEST_F(RunFiles, AnEntryThatCannotBeReplacedIsTheWritersError) {
  for (const RunFile& f : runFiles()) {
    SCOPED_TRACE(f.name);
    // A directory with something in it stands at the file's own path: neither unlink nor a plain
    // rmdir can clear it.
    std::filesystem::create_directories(f.path + "/inside");
    auto [path, err] = f.write(*p);
    ExpectError<WriteError>(err, f.failure);
    EXPECT_EQ(path, f.path);
  }
}

}  // namespace
}  // namespace quorin::profile
