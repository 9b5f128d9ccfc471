// Test fixture for the stand-ins: runs the built tools as child processes
// with a private state directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorin::standins::testing {

struct Result {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

class StandinsTest : public ::testing::Test {
 protected:
  // A started tool: its process and the files holding its input and output.
  struct Child {
    pid_t pid = -1;
    std::filesystem::path io;
  };

  void SetUp() override;
  void TearDown() override;

  Child Start(std::string_view tool, const std::vector<std::string>& args, std::string_view input = "");
  Result Wait(const Child& child);
  Result Run(std::string_view tool, const std::vector<std::string>& args, std::string_view input = "");
  // scutil with the given stdin.
  Result Scutil(std::string_view input) { return Run("scutil", {}, input); }

  std::filesystem::path StateDir() const { return root_ / "state"; }
  void WriteState(std::string_view name, std::string_view content) const;
  std::string ReadState(std::string_view name) const;
  // The call log's lines.
  std::vector<std::string> Calls() const;

 private:
  std::filesystem::path root_;
  int children_ = 0;
};

}  // namespace quorin::standins::testing
