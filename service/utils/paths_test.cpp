/*
 * Checks the path functions in both modes. GetRootDir depends on argument zero and caches its
 * result, so the development cases start this test program again through a link in a scratch
 * directory; that child prints one line per operation, and the parent compares them all as a map.
 * The production cases run in this process on the real system paths and need the right to write
 * there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>

#include "service/constants/constants.h"
#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

using testing_helpers::ModeOf;
using testing_helpers::ScratchDir;

constexpr const char* kPrflTemp = "/var/lib/quorin-client/profiles/temp";

// What one path operation gave: its path, or the message it panicked with.
std::string outcome(const std::function<std::string()>& op) {
  try {
    return op();
  } catch (const errortypes::Panic& panic) {
    return "panic: " + errortypes::MessageOf(panic.Value());
  }
}

std::string errorOutcome(const Err& err) { return err ? "error: " + errortypes::MessageOf(err) : "ok"; }

// Prints, in development mode, what every path operation gives, one
// "@name=outcome" line each.
TEST(Helper, DevelopmentPaths) {
  // An ordinary run skips the test, which also keeps Development from being switched on in that
  // process.
  if (!testing_helpers::InHelperMode("paths")) GTEST_SKIP() << "helper process only";
  constants::Development = true;
  auto [temp, tempErr] = GetTempDir();
  // The leading newline puts each @ at the start of a line even after other output on the stream.
  std::cout << "\n@root=" << outcome(GetRootDir) << "\n@auth=" << outcome(GetAuthPath)
            << "\n@log=" << outcome(GetLogPath) << "\n@log2=" << outcome(GetLogPath2)
            << "\n@pid=" << outcome(GetPidPath) << "\n@prfl=" << outcome(GetPrflTempFilesPath)
            << "\n@inittemp=" << errorOutcome(InitTempDir()) << "\n@temp=" << temp << " " << errorOutcome(tempErr)
            << "\n"
            << std::flush;
}

// Runs the helper as program (relative to dir) from dir; gives its lines.
std::map<std::string, std::string> developmentPaths(const ScratchDir& dir, const std::string& program) {
  char cwd[PATH_MAX];
  EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The child takes over the working directory it is started in, so the change is undone straight
  // after the start.
  EXPECT_EQ(::chdir(dir.Path().c_str()), 0);
  command::Cmd helper = testing_helpers::StartHelper(program, "Helper.DevelopmentPaths", "paths");
  EXPECT_EQ(::chdir(cwd), 0);
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  std::string out = testing_helpers::ReadToEnd(helper.StdoutPipe().Get());
  EXPECT_TRUE(helper.Process()->Wait().Success()) << out;
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    // "@root=/x" splits at index 5 into "root" and "/x"; lines without the @, such as the test
    // framework's, are dropped.
    if (line.starts_with('@') && eq != std::string::npos) lines[line.substr(1, eq - 1)] = line.substr(eq + 1);
  }
  return lines;
}

// A scratch directory with bin/linked, a link to this test program.
struct LinkedProgram {
  ScratchDir dir;
  LinkedProgram() {
    EXPECT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
    // Since the link is not resolved, root is the scratch bin directory and not the one holding
    // the real program.
    EXPECT_EQ(::symlink(testing_helpers::SelfExecutable().c_str(), dir.Join("bin/linked").c_str()), 0);
  }
};

TEST(Paths, DevelopmentModeFromArgumentZeroAsStarted) {
  LinkedProgram program;
  const ScratchDir& dir = program.dir;
  // The directory of argument zero is "bin/../bin", which has to come out cleaned as bin below the
  // scratch directory.
  auto got = developmentPaths(dir, "bin/../bin/linked");
  std::map<std::string, std::string> want = {
      {"root", dir.Join("bin")},
      {"auth", dir.Join("dev/auth")},
      {"log", dir.Join("dev/log/quorin.log")},
      {"log2", dir.Join("dev/log/quorin.log.1")},
      {"pid", dir.Join("dev/quorin.pid")},
      {"prfl", kPrflTemp},
      {"inittemp", "ok"},
      {"temp", dir.Join("dev/tmp") + " ok"},
  };
  EXPECT_EQ(got, want);
  for (const char* sub : {"dev", "dev/log", "dev/tmp"}) EXPECT_EQ(ModeOf(dir.Join(sub)), 0755u) << sub;
}

TEST(Paths, DevelopmentDirectoryThatCannotBeMade) {
  LinkedProgram program;
  const ScratchDir& dir = program.dir;
  // With a file named dev, mkdirAll fails with ENOTDIR for dev and dev/log alike, while root and
  // prfl do not depend on it.
  testing_helpers::WriteText(dir.Join("dev"), "in the way");
  auto got = developmentPaths(dir, "bin/linked");
  const std::string devPanic = "panic: utils: Failed to create dev directory";
  std::map<std::string, std::string> want = {
      {"root", dir.Join("bin")},
      {"auth", devPanic},
      {"log", devPanic},
      {"log2", devPanic},
      {"pid", devPanic},
      {"prfl", kPrflTemp},
      {"inittemp", "error: utils: Failed to create temp directory"},
      {"temp", dir.Join("dev/tmp") + " error: " + errortypes::Errno(ENOTDIR)->Text()},
  };
  EXPECT_EQ(got, want);
}

TEST(Paths, ProductionTable) {
  constants::Development = false;
  std::pair<std::function<std::string()>, std::string> cases[] = {
      {GetAuthPath, "/var/run/quorin.auth"},
      {GetLogPath, "/var/log/quorin.log"},
      {GetLogPath2, "/Applications/Quorin Connect Client.app/Contents/Resources/quorin.log.1"},
      {GetPidPath, "/var/run/quorin.pid"},
      {GetPrflTempFilesPath, kPrflTemp},
  };
  for (const auto& [op, want] : cases) EXPECT_EQ(outcome(op), want);
  // The directory exists by now because the last case of the table creates it.
  EXPECT_EQ(ModeOf(kPrflTemp), 0755u);
  EXPECT_EQ(InitTempDir(), nullptr);
}

TEST(Paths, ProfilesTempDirectoryThatCannotBeMade) {
  std::filesystem::remove_all(kPrflTemp);
  // The parent is put back so that the blocking file can be written there.
  std::filesystem::create_directories("/var/lib/quorin-client/profiles");
  testing_helpers::WriteText(kPrflTemp, "in the way");
  EXPECT_EQ(outcome(GetPrflTempFilesPath), "panic: utils: Failed to create profiles temp directory");
}

}  // namespace
}  // namespace quorin::utils
