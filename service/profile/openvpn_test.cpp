// The connection engine against Debian's OpenVPN as client and server on
// 127.0.0.1, in real time. Few cases: each stop waits out the 8 s minimum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <tuple>

#include "service/profile/engine_testing.h"
#include "service/utils/tool_testing.h"

namespace quorin::profile {
namespace {

using namespace engine_testing;
using testing_helpers::Events;
using testing_helpers::LogRecorder;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kDir = "/tmp/engine-e2e";
const std::string kAlice = "YWxpY2U=", kSecret = "c2VjcmV0", kWrong = "d3Jvbmc=";

// Each case starts a server process of its own. A fatal failure in SetUp skips the body of the
// case but not TearDown, which then may find no profile to stop.
class OpenvpnTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(run("/bin/bash", {OPENVPN_SERVER_SCRIPT, kDir}), nullptr);
    startServer();
  }

  // Ends whatever a case left running, without waiting out the minimum run
  // time, so that no task of it outlives the test program's own clean-up;
  // as the service's shutdown does, so that no restart under way starts
  // anything meanwhile.
  void TearDown() override {
    EngineClock clock;
    Shutdown();
    for (const auto& [id, p] : GetProfiles()) std::ignore = p->Stop(false);
    for (const auto& [id, p] : GetProfiles()) p->Wait();
  }

  void startServer() {
    server_ = std::make_unique<command::Cmd>("/usr/sbin/openvpn", std::vector<std::string>{"--config", kDir + "/server.conf"});
    ASSERT_EQ(server_->Start(), nullptr);
    // Start returns once the process is launched, not once it serves. This log line shows that a
    // client can connect, so the cases' time limits do not include the server's start.
    ASSERT_TRUE(Eventually([] { return ReadAll(kDir + "/server.log").find("Initialization Sequence Completed") !=
                                       std::string::npos; }));
  }

  static Err run(const std::string& program, std::vector<std::string> args) {
    command::Cmd cmd(program, std::move(args));
    return command::Run(cmd).second;
  }

  static ProfilePtr client(const std::string& id, const std::string& password, const std::string& extra = "") {
    // extra lands at the very end of the configuration text, so client.ovpn must end in a line
    // feed and extra must bring its own.
    ProfilePtr p = engine_testing::SplitProfile(id);
    p->Data = ReadAll(kDir + "/client.ovpn") + extra;
    p->Username = kAlice;
    p->Password = password;
    return p;
  }

  static std::string serviceDns() {
    auto [service, err] = utils::GetScutilService();
    EXPECT_EQ(err, nullptr);
    return utils::GetScutilKey("State", "/Network/Service/" + service + "/DNS").first;
  }

  std::unique_ptr<command::Cmd> server_;
};

TEST_F(OpenvpnTest, ConnectsSetsTheDnsAndPutsItBackAfterTheStop) {
  const std::string dnsBefore = serviceDns();
  ProfilePtr p = client("e2e1", kSecret);
  Events events;
  // Taken before Start, so the measured span can only be longer than the run itself and the 8 s
  // lower bound below holds whatever the start takes.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(p->Start(false), nullptr);
  event::EventPtr ev = events.NextOf("update");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Data["status"], "connecting");
  // Passes over updates of other states. Each wait has its own 15 s; when no event comes, ev is
  // null, the loop ends and the assertion below reports it.
  for (ev = events.NextOf("update", 15s); ev && ev->Data["status"] != "connected"; ev = events.NextOf("update", 15s)) {
  }
  ASSERT_NE(ev, nullptr) << "never connected";
  EXPECT_EQ(ev->Data["server_addr"], "127.0.0.1");
  EXPECT_NE(ev->Data["timestamp"], 0);
  // No polling is needed: OpenVPN runs the up script before it reports its initialization as
  // complete, so the DNS is already set here.
  EXPECT_THAT(serviceDns(), HasSubstr("10.8.0.1"));
  EXPECT_THAT(serviceDns(), HasSubstr("vpn.example"));
  EXPECT_FALSE(utils::tool_testing::CallsOf("killall").empty()) << "the up script flushed the DNS cache";

  std::vector<std::string> files = TestAccess::Files(*p);
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(p->Stop(false), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 8s) << "the minimum run time";
  p->Wait();
  EXPECT_EQ(serviceDns(), dnsBefore);
  for (const std::string& f : files) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
}

TEST_F(OpenvpnTest, AuthFailureReportedOnceAndStoppableWhileOpenvpnRetries) {
  ProfilePtr p = client("e2e1", kWrong, "auth-retry nointeract\n");
  Events events;
  ASSERT_EQ(p->Start(false), nullptr);
  ASSERT_NE(events.NextOf("auth_error", 15s), nullptr);
  // The 8 s window lies inside the 10 s of kAuthEventGap that began with the first event, so
  // failures of further attempts must stay silent. A window longer than 10 s could rightly see a
  // second event.
  EXPECT_EQ(events.NextOf("auth_error", 8s), nullptr) << "at most one in 10 s";
  EXPECT_TRUE(TestAccess::Launched(*p)) << "OpenVPN retries";
  EXPECT_EQ(p->Stop(false), nullptr);
  EXPECT_FALSE(TestAccess::Launched(*p));
  p->Wait();
  // Stop(false) leaves the record registered, whereas the cycles case below stops with true and
  // expects an empty registry.
  EXPECT_EQ(GetProfile("e2e1"), p);
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
}

TEST_F(OpenvpnTest, InactivityEndsTheRunAsExpected) {
  ProfilePtr p = client("e2e1", kSecret, "inactive 2\n");
  // With reconnecting off, the missing restart would prove nothing. A restart registers a copy, so
  // finding p itself under the id at the end shows that there was none.
  p->Reconnect = true;
  Events events;
  auto logs = LogRecorder::Install();
  ASSERT_EQ(p->Start(false), nullptr);
  ASSERT_NE(events.NextOf("inactive", 15s), nullptr);
  p->Wait();
  EXPECT_TRUE(logs->With("profile: Unexpected profile exit").empty());
  EXPECT_EQ(GetProfile("e2e1"), p) << "not restarted";
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
}

TEST_F(OpenvpnTest, LostServerRestartsTheConnectionFromACopy) {
  ProfilePtr p = client("e2e1", kSecret);
  p->Reconnect = true;
  Events events;
  auto logs = LogRecorder::Install();
  ASSERT_EQ(p->Start(false), nullptr);
  ASSERT_TRUE(Eventually([&] { return TestAccess::Status(*p) == "connected"; }, 15s));
  // SIGKILL leaves the server no chance to tell the client that it is going, so the client can
  // notice the loss only by its ping timeout.
  ASSERT_TRUE(server_->Process()->Signal(SIGKILL));
  server_->Process()->Wait();
  // ping-restart, then the 8 s minimum of the restart's stop
  ASSERT_TRUE(Eventually([&] {
    ProfilePtr copy = GetProfile("e2e1");
    // Launched is as far as the copy can get: with the server gone it never reaches "connected".
    return copy && copy != p && TestAccess::Launched(*copy);
  }, 25s));
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
  EXPECT_EQ(logs->With("profile: Connecting").size(), 2u);
}

// On the fake clock: each stop comes at once, while OpenVPN runs for real.
TEST_F(OpenvpnTest, StartStopCyclesOfSeveralProfilesLeaveNothingBehind) {
  EngineClock clock;
  // The iterator's own descriptor is counted too, but in both the earlier and the later count, so
  // it cancels out.
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto fdsBefore = openFds();
  for (int cycle = 0; cycle < 50; ++cycle) {
    // Leaving the cycle's scope joins the three threads, so each id is stopped and waited for
    // before the next cycle starts it again.
    std::vector<std::jthread> runs;
    for (const char* id : {"a", "b", "c"}) runs.emplace_back([id] {
        ProfilePtr p = client(id, kSecret);
        ASSERT_EQ(p->Start(false), nullptr);
        EXPECT_EQ(p->Stop(true), nullptr);
        p->Wait();
      });
  }
  EXPECT_TRUE(GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty("/tmp/quorin"));
  EXPECT_TRUE(std::filesystem::is_empty("/var/run/quorin-runs")) << "a run's record outlived it";
  EXPECT_TRUE(Eventually([&] { return openFds() == fdsBefore; }, 5s));
  // the server is the one child left
  EXPECT_TRUE(Eventually([] { return engine_testing::ChildrenOf(::getpid()).size() == 1; }));
}

}  // namespace
}  // namespace quorin::profile
