#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "service/constants/constants.h"
#include "service/logger/internal.h"
#include "service/logger/logger.h"
#include "service/utils/testing_helpers.h"

namespace quorin::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using utils::testing_helpers::ExpectError;
using utils::testing_helpers::InHelperMode;
using utils::testing_helpers::ModeOf;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::ReadToEnd;
using utils::testing_helpers::ReadUntil;
using utils::testing_helpers::ScratchDir;
using utils::testing_helpers::SelfExecutable;
using utils::testing_helpers::StartHelper;
using utils::testing_helpers::WriteText;

constexpr std::size_t kRotate = fileSender::kRotateSize;

log::Entry entry(std::string message) { return {std::chrono::system_clock::now(), log::Level::Info, message, {}}; }

std::uintmax_t sizeOf(const std::string& path) { return std::filesystem::file_size(path); }

// A sender whose current file is log/quorin.log and whose rotated
// generation is old/quorin.log.1 of a scratch directory.
struct ScratchSender {
  ScratchDir dir;
  std::string current = dir.Join("quorin.log");
  std::string rotated = dir.Join("old/quorin.log.1");
  std::shared_ptr<fileSender> sender =
      std::make_shared<fileSender>([this] { return current; }, [this] { return rotated; });

  explicit ScratchSender(bool rotatedDirExists = true) {
    if (rotatedDirExists) std::filesystem::create_directory(dir.Join("old"));
  }
  void fill(std::size_t bytes) const { WriteText(current, std::string(bytes, 'o')); }
};

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(FileSender, MissingFileIsCreatedWithTheLine) {
  ScratchSender s;
  log::Entry e = entry("main: Service starting");
  ASSERT_EQ(s.sender->send(e), nullptr);
  EXPECT_EQ(ReadAll(s.current), formatPlain(e));
  EXPECT_EQ(ModeOf(s.current), 0666u & ~currentUmask());
  ASSERT_EQ(s.sender->send(e), nullptr);
  EXPECT_EQ(ReadAll(s.current), formatPlain(e) + formatPlain(e));
}

TEST(FileSender, FileBelowTheThresholdTakesTheEntryAndPassesIt) {
  ScratchSender s;
  s.fill(kRotate - 1);
  log::Entry first = entry("first"), second = entry("second");
  ASSERT_EQ(s.sender->send(first), nullptr);
  EXPECT_EQ(sizeOf(s.current), kRotate - 1 + formatPlain(first).size());
  EXPECT_FALSE(std::filesystem::exists(s.rotated));

  ASSERT_EQ(s.sender->send(second), nullptr);
  EXPECT_EQ(ReadAll(s.rotated), std::string(kRotate - 1, 'o') + formatPlain(first));
  EXPECT_EQ(ReadAll(s.current), formatPlain(second));
}

TEST(FileSender, ConcurrentEntriesAcrossTheThresholdRotateOnceAndLoseNothing) {
  ScratchSender s;
  s.fill(kRotate - 1);
  constexpr int kThreads = 8, kEach = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&s, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(s.sender->send(entry(fmt::format("t{} n{}", t, i))), nullptr);
      });
    }
  }
  std::string rotated = ReadAll(s.rotated), current = ReadAll(s.current);
  ASSERT_GT(rotated.size(), kRotate - 1);
  EXPECT_EQ(rotated.find_first_not_of('o'), kRotate - 1) << "the filler moved whole, once";
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(lines(rotated) + lines(current), kThreads * kEach);
  EXPECT_EQ(current.find("oo"), std::string::npos);
}

TEST(FileSender, FileAtTheThresholdIsRotatedFirstReplacingTheOldGeneration) {
  ScratchSender s;
  s.fill(kRotate);
  WriteText(s.rotated, "an older generation");
  log::Entry e = entry("after rotation");
  ASSERT_EQ(s.sender->send(e), nullptr);
  EXPECT_EQ(ReadAll(s.rotated), std::string(kRotate, 'o'));
  EXPECT_EQ(ReadAll(s.current), formatPlain(e));
}

TEST(FileSender, MissingRotationDirectoryLeavesTheFileAsItIs) {
  ScratchSender s(false);
  s.fill(kRotate);
  for (int i = 0; i < 2; ++i) {
    ExpectError<errortypes::WriteError>(s.sender->send(entry("lost")), "logger: Failed to rotate log file");
    EXPECT_EQ(sizeOf(s.current), kRotate);
  }
}

TEST(FileSender, UnopenableFileIsAnOpenError) {
  ScratchSender s;
  s.current = s.dir.Join("missing/quorin.log");
  ExpectError<errortypes::WriteError>(s.sender->send(entry("lost")), "logger: Failed to open log file");
}

// ---- Two instances on one log, as while one takes over the pid file ----

constexpr const char* kProductionLog = "/var/log/quorin.log";
constexpr const char* kResources = "/Applications/Quorin Connect Client.app/Contents/Resources";
constexpr const char* kProductionRotated = "/Applications/Quorin Connect Client.app/Contents/Resources/quorin.log.1";
constexpr const char* kWritesVariable = "QUORIN_TEST_WRITES";
// Every writer entry has a file line of kLine bytes, so a generation is
// rotated after exactly kPerGeneration entries.
constexpr std::size_t kLine = 1000;
constexpr std::size_t kPerGeneration = kRotate / kLine;
static_assert(kPerGeneration * kLine == kRotate);

std::string writerMessage(int writer, int n) {
  std::string message = fmt::format("w{} n{:05}", writer, n);
  return message + std::string(kLine - formatPlain(entry("")).size() - message.size(), '.');
}

// One instance: waits for SIGUSR1, then sends the count numbered entries
// that QUORIN_TEST_WRITES ("<writer> <count>") asks for to the production log.
TEST(Helper, WritesNumberedEntries) {
  if (!InHelperMode("writer")) GTEST_SKIP() << "helper process only";
  int writer = 0, count = 0;
  ASSERT_EQ(std::sscanf(std::getenv(kWritesVariable), "%d %d", &writer, &count), 2);
  sigset_t start;
  sigemptyset(&start);
  sigaddset(&start, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &start, nullptr), 0);
  std::cout << "\nREADY\n" << std::flush;
  timespec limit{30, 0};
  ASSERT_EQ(::sigtimedwait(&start, nullptr, &limit), SIGUSR1);
  fileSender sender;
  for (int n = 0; n < count; ++n) {
    Err err = sender.send(entry(writerMessage(writer, n)));
    ASSERT_EQ(err, nullptr) << err->Text();
  }
}

// Starts two writers of each entries and lets them go at the same moment.
void runTwoWriters(int each) {
  std::vector<command::Cmd> writers;
  for (int w = 0; w < 2; ++w) {
    ::setenv(kWritesVariable, fmt::format("{} {}", w, each).c_str(), 1);
    writers.push_back(StartHelper(SelfExecutable(), "Helper.WritesNumberedEntries", "writer"));
    ::unsetenv(kWritesVariable);
  }
  for (auto& w : writers) ASSERT_THAT(ReadUntil(w.StdoutPipe().Get(), "\nREADY\n"), HasSubstr("READY"));
  for (auto& w : writers) ASSERT_TRUE(w.Process()->Signal(SIGUSR1));
  for (auto& w : writers) {
    std::string out = ReadToEnd(w.StdoutPipe().Get());
    EXPECT_TRUE(w.Process()->Wait().Success()) << out;
  }
}

// The entry numbers of each writer in one generation, in file order; every
// line must be a whole writer entry.
std::vector<std::vector<int>> writerNumbers(const std::string& text) {
  std::vector<std::vector<int>> numbers(2);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int writer = -1, n = -1;
    std::size_t message = line.find("[INFO] ");
    EXPECT_EQ(line.size() + 1, kLine) << line;
    if (message == std::string::npos ||
        std::sscanf(line.c_str() + message, "[INFO] w%d n%d", &writer, &n) != 2 || writer < 0 || writer > 1) {
      ADD_FAILURE() << "not a writer entry: " << line;
      continue;
    }
    EXPECT_EQ(line.substr(message + std::string_view("[INFO] ").size()), writerMessage(writer, n));
    numbers[writer].push_back(n);
  }
  return numbers;
}

// With lines of equal length the generations are fixed slices of the one
// order in which the entries were appended: both files together must hold
// the last kPerGeneration entries before the live file's and those of the
// live file, so each writer's entries there are its last ones, consecutive,
// each once, in order; nothing older survives and nothing newer is missing.
TEST(FileSender, TwoInstancesAcrossTheThresholdLoseOnlyTheDroppedGenerations) {
  struct Case {
    int each;              // entries per writer
    std::size_t liveKept;  // entries in the live file at the end
  };
  // 2,000 entries: exactly one rotation, nothing lost. 4,500: four
  // rotations, the oldest 3,000 entries dropped with their three generations.
  for (Case c : {Case{1000, 1000}, Case{2250, 500}}) {
    SCOPED_TRACE(c.each);
    std::filesystem::remove(kProductionLog);
    std::filesystem::remove(kProductionRotated);
    std::filesystem::create_directories(kResources);
    runTwoWriters(c.each);

    std::string rotated = ReadAll(kProductionRotated), live = ReadAll(kProductionLog);
    EXPECT_EQ(rotated.size(), kRotate);
    EXPECT_EQ(live.size(), c.liveKept * kLine);
    auto kept = writerNumbers(rotated);
    auto liveNumbers = writerNumbers(live);
    std::size_t keptCount = 0;
    for (int w = 0; w < 2; ++w) {
      kept[w].insert(kept[w].end(), liveNumbers[w].begin(), liveNumbers[w].end());
      std::vector<int> want(kept[w].size());
      std::iota(want.begin(), want.end(), c.each - static_cast<int>(kept[w].size()));
      EXPECT_EQ(kept[w], want) << "writer " << w;
      keptCount += kept[w].size();
    }
    EXPECT_EQ(keptCount, kPerGeneration + c.liveKept);
  }
}

// Captures the process-wide logger's console with the service's format.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Std().SetFormatter(std::make_shared<formatter>());
    log::Std().SetOutput([this](std::string_view data) { console_ += data; });
  }
  void TearDown() override { log::Std().SetOutput(log::StderrWriter()); }
  std::string console_;
};

class HookTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    saved_ = senders();
    senders() = {s_.sender};
  }
  void TearDown() override {
    senders() = saved_;
    ConsoleTest::TearDown();
  }
  ScratchSender s_{false};

 private:
  std::vector<std::shared_ptr<sender>> saved_;
};

TEST_F(HookTest, LoggerMessagesStayOffTheFile) {
  logHook hook;
  hook.Fire(entry("logger: Something of the sink"));
  EXPECT_FALSE(std::filesystem::exists(s_.current));
  log::Entry e = entry("loggers: not the sink");
  hook.Fire(e);
  EXPECT_EQ(ReadAll(s_.current), formatPlain(e));
}

TEST_F(HookTest, SendFailureGoesToTheConsole) {
  s_.fill(kRotate);
  logHook().Fire(entry("main: lost"));
  EXPECT_THAT(console_, HasSubstr("[ERRO]  logger: File send error\nlogger: Failed to rotate log file\n"));
  EXPECT_EQ(sizeOf(s_.current), kRotate);
}

// The file line without its time text.
std::string untimed(const std::string& line) { return line.substr(std::string("[2006-01-02 15:04:05]").size()); }

// The set-up of start-up, on the production paths.
class InitTest : public ConsoleTest {
 protected:
  static constexpr const char* kLog = kProductionLog;
  static constexpr const char* kRotated = kProductionRotated;

  static void SetUpTestSuite() {
    constants::Development = false;
    std::filesystem::remove(kLog);
    std::filesystem::create_directories(kResources);
    // Init brings its own threshold.
    log::Std().SetLevel(log::Level::Trace);
    Init();
  }
};

TEST_F(InitTest, EntriesReachConsoleAndFile) {
  log::Info("main: Service starting", {{"version", "1.0.0"}});
  log::Info("logger: Console only");
  log::Debug("main: Dropped");
  EXPECT_EQ(untimed(ReadAll(kLog)), "[INFO] main: Service starting version=\"1.0.0\"\n");
  EXPECT_THAT(console_, HasSubstr("[INFO]  main: Service starting  version=\"1.0.0\"\n"));
  EXPECT_THAT(console_, HasSubstr("[INFO]  logger: Console only\n"));
  EXPECT_THAT(console_, Not(HasSubstr("Dropped")));
}

TEST_F(InitTest, RotatesIntoTheBundleAndReportsAMissingBundleFirst) {
  WriteText(kLog, std::string(kRotate, 'o'));
  log::Warn("main: After rotation");
  EXPECT_EQ(sizeOf(kRotated), kRotate);
  EXPECT_EQ(untimed(ReadAll(kLog)), "[WARN] main: After rotation\n");

  std::filesystem::rename(kResources, std::string(kResources) + ".away");
  WriteText(kLog, std::string(kRotate, 'o'));
  console_.clear();
  log::Error("main: Lost");
  std::filesystem::rename(std::string(kResources) + ".away", kResources);
  std::size_t failure = console_.find("[ERRO]  logger: File send error\nlogger: Failed to rotate log file\n");
  std::size_t lost = console_.find("[ERRO]  main: Lost\n");
  ASSERT_NE(failure, std::string::npos) << console_;
  ASSERT_NE(lost, std::string::npos) << console_;
  EXPECT_LT(failure, lost);
  EXPECT_EQ(sizeOf(kLog), kRotate);
}

// Runs a helper case to its end; gives its status and output.
std::pair<command::ExitStatus, std::string> runHelper(const std::string& program, const std::string& testCase,
                                                      const std::string& mode) {
  command::Cmd helper = StartHelper(program, testCase, mode);
  std::string out = ReadToEnd(helper.StdoutPipe().Get());
  return {helper.Process()->Wait(), out};
}

// Logs after Init with standard error a pipe that nobody reads any more.
TEST(Helper, LogsToAClosedStandardError) {
  if (!InHelperMode("closed-stderr")) GTEST_SKIP() << "helper process only";
  auto [pipe, err] = command::MakePipe();
  ASSERT_EQ(err, nullptr);
  pipe.read.Reset();
  ASSERT_EQ(::dup2(pipe.write.Get(), STDERR_FILENO), STDERR_FILENO);
  Init();
  log::Info("main: Nobody reads this");
  std::cout << "\nLOGGED\n" << std::flush;
}

TEST(Init, ConsoleWriteToAClosedPipeLeavesTheProcessRunning) {
  auto [status, out] = runHelper(SelfExecutable(), "Helper.LogsToAClosedStandardError", "closed-stderr");
  EXPECT_TRUE(status.Success()) << status.Text() << "\n" << out;
  EXPECT_THAT(out, HasSubstr("\nLOGGED\n"));
}

// Logs one entry in production mode and one in development mode.
TEST(Helper, SwitchesToDevelopmentBetweenEntries) {
  if (!InHelperMode("development")) GTEST_SKIP() << "helper process only";
  Init();
  log::Info("main: Production entry");
  constants::Development = true;
  log::Info("main: Development entry");
}

TEST(Init, LogPathsAreAskedForEveryEntry) {
  // Started through a link in a scratch directory, so that the development
  // directory lies there.
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(SelfExecutable().c_str(), dir.Join("bin/linked").c_str()), 0);
  std::filesystem::remove(kProductionLog);
  auto [status, out] = runHelper(dir.Join("bin/linked"), "Helper.SwitchesToDevelopmentBetweenEntries", "development");
  ASSERT_TRUE(status.Success()) << status.Text() << "\n" << out;
  EXPECT_EQ(untimed(ReadAll(kProductionLog)), "[INFO] main: Production entry\n");
  EXPECT_EQ(untimed(ReadAll(dir.Join("dev/log/quorin.log"))), "[INFO] main: Development entry\n");
}

}  // namespace
}  // namespace quorin::logger
