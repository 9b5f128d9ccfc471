// Helpers for this package's tests: scratch directories, file facts, and
// runs of the test program itself as a helper process.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service/command/command.h"
#include "service/errortypes/errortypes.h"
#include "tests/support/helper_mode.h"

namespace quorin::utils::testing_helpers {

using test_support::kHelperVariable;

// A new empty directory, removed with everything in it at the end of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "utils-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// err is of Kind and its text begins with the line message.
template <class Kind>
void ExpectError(const Err& err, const std::string& message) {
  ASSERT_NE(err, nullptr);
  EXPECT_NE(dynamic_cast<const Kind*>(err.get()), nullptr) << err->Text();
  EXPECT_THAT(err->Text(), ::testing::StartsWith(message + "\n"));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline mode_t ModeOf(const std::string& path) { return Lstat(path).st_mode & 07777; }

// Starts this test program again so that only testCase runs, in helper
// mode, its standard output piped; program is the name it is started by (a
// link to it, or a relative path). The helper variable is set for the child only.
inline command::Cmd StartHelper(const std::string& program, const std::string& testCase, const std::string& mode) {
  command::Cmd cmd(program, {"--gtest_filter=" + testCase});
  cmd.Stdout = command::Stream::Pipe;
  ::setenv(kHelperVariable, mode.c_str(), 1);
  Err err = cmd.Start();
  ::unsetenv(kHelperVariable);
  EXPECT_EQ(err, nullptr) << err->Text();
  return cmd;
}

// True inside a helper started for mode; other runs skip the helper case.
inline bool InHelperMode(const std::string& mode) {
  const char* value = std::getenv(kHelperVariable);
  return value && mode == value;
}

// Reads fd until a non-empty marker has been seen, or to its end; gives
// everything read.
inline std::string ReadUntil(int fd, const std::string& marker) {
  std::string out;
  char buf[512];
  while (marker.empty() || out.find(marker) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string ReadToEnd(int fd) { return ReadUntil(fd, ""); }

inline std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace quorin::utils::testing_helpers
