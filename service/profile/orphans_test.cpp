// Runs recorded by an earlier instance of the service, ended by the next one.
// Stand-ins for OpenVPN are shells, children of the test: once ended they
// stay zombies until reaped here, as orphans wait for their new parent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "service/constants/constants.h"
#include "service/profile/internal.h"
#include "service/profile/testing_helpers.h"

namespace quorin::profile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_helpers::LogRecorder;

constexpr const char* kRuns = "/var/run/quorin-runs";
constexpr const char* kTemp = "/tmp/quorin";

// A shell that stands in for OpenVPN: on SIGINT it ends with status 3 when
// its credentials file is still there, else 0; or it takes no notice.
struct StandIn {
  // Returns only when the shell has set its trap, or after 5 s: the script creates the ready file
  // after the trap command, so a SIGINT sent from then on meets the trap and not the default
  // action.
  explicit StandIn(const std::string& id, bool ignoresSigint = false) {
    fs::create_directories(kTemp);
    for (const std::string& name : {id, id + ".auth", id + "-up.sh"}) {
      std::ofstream(Join(name)) << "x";
      files.push_back(Join(name));
    }
    // An empty trap action makes the shell ignore SIGINT. Otherwise, for id left1, the action
    // tests for /tmp/quorin/left1.auth at the moment the signal is handled.
    const std::string onInt = ignoresSigint ? "''" : "'test -e " + Join(id + ".auth") + " && exit 3; exit 0'";
    const std::string ready = Join(id + ".ready");
    // The sleeps are short because a shell runs a trap only after its current foreground command
    // has ended; SIGINT is thus answered within about 50 ms.
    const std::string script = "trap " + onInt + " INT; : > " + ready + "; while :; do sleep 0.05; done";
    cmd = std::make_unique<command::Cmd>("/bin/sh", std::vector<std::string>{"-c", script});
    EXPECT_EQ(cmd->Start(), nullptr);
    const auto deadline = Clock::now() + 5s;
    while (!fs::exists(ready) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    fs::remove(ready);
  }
  ~StandIn() {
    // Never signalled by the service: ended here.
    if (!process()->Reaped()) process()->Signal(SIGKILL);
    // Reaps the shell, so that no zombie is left to later cases. Cases that have already waited
    // for it come through here as well.
    process()->Wait();
  }
  static std::string Join(const std::string& name) { return std::string(kTemp) + "/" + name; }
  const std::shared_ptr<command::Process>& process() const { return cmd->Process(); }
  // Still running: reaping it now would not find it ended.
  bool Running() const { return !process()->WaitUntil(Clock::now()); }
  bool AnyFileLeft() const {
    return std::any_of(files.begin(), files.end(), [](const std::string& f) { return fs::exists(f); });
  }

  std::vector<std::string> files;
  std::unique_ptr<command::Cmd> cmd;
};

// Must follow the naming in orphans.cpp, id plus ".run"; a record under another suffix would be
// removed as no record.
std::string recordPath(const std::string& id) { return std::string(kRuns) + "/" + id + ".run"; }

json::Value readRecord(const std::string& id) {
  std::ifstream in(recordPath(id));
  return json::Value::parse(in);
}

void writeRecord(const std::string& id, const json::Value& record) {
  std::ofstream(recordPath(id)) << record.dump();
}

class OrphansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constants::Development = false;
    // EndOrphanedRuns takes in every entry of this directory, so a record left by an earlier case
    // would be acted on in the next one.
    fs::remove_all(kRuns);
    fs::remove_all(kTemp);
  }
};

TEST_F(OrphansTest, RecordIsPrivateAndGoesWithTheRun) {
  StandIn run("rec1");
  // The shell must still be running here: recordRun writes nothing for a process that it can no
  // longer identify.
  recordRun("rec1", run.process()->Pid(), run.files);
  EXPECT_EQ(fs::status(kRuns).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(recordPath("rec1")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  json::Value record = readRecord("rec1");
  EXPECT_EQ(record["pid"], run.process()->Pid());
  EXPECT_EQ(record["exe"], utils::ExecutablePath(run.process()->Pid()));
  EXPECT_EQ(record["files"], run.files);
  EXPECT_EQ(fs::directory_iterator(kRuns)->path().filename(), "rec1.run") << "nothing but the record";
  forgetRun("rec1");
  EXPECT_FALSE(fs::exists(recordPath("rec1")));
}

TEST_F(OrphansTest, LeftoverRunIsInterruptedAfterItsCredentialsAreGone) {
  auto log = LogRecorder::Install();
  StandIn run("left1");
  recordRun("left1", run.process()->Pid(), run.files);
  EndOrphanedRuns();
  command::ExitStatus status = run.process()->Wait();
  // The exit code tells the order of the steps: 0 means that the trap found the credentials file
  // already deleted when SIGINT came. A run ended by SIGKILL would not count as exited.
  EXPECT_TRUE(status.exited && status.code == 0) << status.Text() << " (3: the credentials outlived the SIGINT)";
  EXPECT_FALSE(run.AnyFileLeft());
  EXPECT_FALSE(fs::exists(recordPath("left1")));
  ASSERT_EQ(log->With("profile: Stopping leftover run").size(), 1u);
  EXPECT_EQ(log->With("profile: Stopping leftover run")[0].fields["profile_id"], "left1");
}

TEST_F(OrphansTest, LeftoverRunThatIgnoresSigintIsKilled5sLater) {
  StandIn run("stubborn1", true);
  recordRun("stubborn1", run.process()->Pid(), run.files);
  const auto began = Clock::now();
  EndOrphanedRuns();
  command::ExitStatus status = run.process()->Wait();
  EXPECT_EQ(status.signal, SIGKILL) << status.Text();
  EXPECT_GE(Clock::now() - began, kKillDelay);
  // The second wait, for the end after SIGKILL, must stop as soon as the process has ended.
  // Sitting out its full 5 s would make 10 s in all, past this limit of 8 s.
  EXPECT_LT(Clock::now() - began, kKillDelay + 3s);
  EXPECT_FALSE(run.AnyFileLeft());
}

// The recorded pid now names another process: it is left alone, while the
// recorded run's files still go.
TEST_F(OrphansTest, ProcessThatIsNotTheRecordedRunIsNeverSignalled) {
  // Each case changes one part of the recorded identity and leaves the rest true, so start time
  // and program must both match. One step either way shows that the start time is compared for
  // equality, not for order.
  const struct {
    const char* what;
    const char* key;
    std::function<json::Value(const json::Value&)> change;
  } cases[] = {
      {"a later start", "start_time", [](const json::Value& v) { return json::Value(v.get<std::int64_t>() + 1); }},
      {"an earlier start", "start_time", [](const json::Value& v) { return json::Value(v.get<std::int64_t>() - 1); }},
      {"another program", "exe", [](const json::Value&) { return json::Value("/usr/sbin/openvpn"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandIn other("reused1");
    recordRun("reused1", other.process()->Pid(), other.files);
    json::Value record = readRecord("reused1");
    record[c.key] = c.change(record[c.key]);
    writeRecord("reused1", record);
    EndOrphanedRuns();
    EXPECT_TRUE(other.Running());
    // Files are deleted for each record read, whether or not its process was found running.
    EXPECT_FALSE(other.AnyFileLeft());
    EXPECT_FALSE(fs::exists(recordPath("reused1")));
  }
}

TEST_F(OrphansTest, WhatIsNoRecordIsRemovedAndNothingIsSignalled) {
  auto log = LogRecorder::Install();
  StandIn bystander("by1");
  fs::create_directories(kRuns);
  const std::string pid = std::to_string(bystander.process()->Pid());
  // Each entry fails at another point of readRecord: the suffix is not ".run", the JSON does not
  // parse, the pid is not positive, the pid is text. The first and last name the bystander's real
  // pid, so accepting them could get it signalled. A pid of -1 must never reach kill, where it
  // means every process that may be signalled.
  const std::pair<const char*, std::string> entries[] = {
      {"by1.run.new", R"({"id":"by1","pid":)" + pid + "}"},  // a write cut short
      {"garbage.run", "{\"id\":"},
      {"negative.run", R"({"id":"n","pid":-1,"files":[]})"},
      {"wrongtype.run", R"({"id":"w","pid":")" + pid + "\"}"},
  };
  for (const auto& [name, text] : entries) std::ofstream(std::string(kRuns) + "/" + name) << text;
  EndOrphanedRuns();
  EXPECT_TRUE(bystander.Running());
  EXPECT_TRUE(fs::is_empty(kRuns));
  EXPECT_EQ(log->With("profile: Failed to read run record").size(), std::size(entries));
  for (const std::string& file : bystander.files) EXPECT_TRUE(fs::exists(file)) << "named by no record";
}

TEST_F(OrphansTest, EndedRunLosesItsFilesButNothingOutsideTheConnectionDirectory) {
  const std::string outside = "/var/tmp/not-a-run-file";
  std::ofstream(outside) << "keep";
  StandIn ended("gone1");
  // Recorded while the process lives, then killed and reaped, so that EndOrphanedRuns finds only
  // files to deal with.
  recordRun("gone1", ended.process()->Pid(), ended.files);
  json::Value record = readRecord("gone1");
  record["files"].push_back(outside);
  // Begins with the connection directory but resolves to the outside file. deleteFiles joins the
  // last component to the directory, giving /tmp/quorin/not-a-run-file, and skips the entry
  // because that differs from the recorded text; the plain outside path is skipped the same way.
  record["files"].push_back(std::string(kTemp) + "/../../var/tmp/not-a-run-file");
  writeRecord("gone1", record);
  ended.process()->Signal(SIGKILL);
  ended.process()->Wait();
  EndOrphanedRuns();
  EXPECT_FALSE(ended.AnyFileLeft());
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace quorin::profile
