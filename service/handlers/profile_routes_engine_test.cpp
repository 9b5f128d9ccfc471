// The profile routes with the connection engine, against a scripted OpenVPN
// at the bundle path, on the engine's fake clock: stops and restarts run at
// once, the processes for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/handlers/imported.h"
#include "service/handlers/routes_testing.h"
#include "service/profile/engine_testing.h"
#include "service/utils/tool_testing.h"

namespace quorin::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;
using namespace profile::engine_testing;
using profile::ProfilePtr;
using profile::TestAccess;
using profile::testing_helpers::Events;
using profile::testing_helpers::LogRecorder;
using utils::testing_helpers::ExpectError;

// The fake OpenVPN is a separate process, so it reports its starts through a file that the test
// can read.
const std::string kNotes = "/tmp/fake-openvpn.notes";
// The second argument is the configuration's path, as the line sought in StartsOf shows. Appending
// keeps the notes of earlier runs, so starts can be counted.
const std::string kNoteStart = "echo \"started $2\" >>" + kNotes + "\n";

// How many runs of OpenVPN were started with the configuration of id.
int StartsOf(const std::string& id) {
  // The closing newline makes the id match to its end: without it, a search for p1 would also
  // count p12.
  const std::string notes = ReadAll(kNotes), line = "started /tmp/quorin/" + id + "\n";
  int n = 0;
  for (std::size_t at = notes.find(line); at != std::string::npos; at = notes.find(line, at + 1)) ++n;
  return n;
}

std::string Imported(const std::string& id) { return utils::GetPrflTempFilesPath() + "/" + id; }

// A split-tunnel profile's body, with more keys after the first ones.
std::string Body(const std::string& id, const std::string& more = "") {
  // The \n stays two characters in the raw string and becomes a line break when the JSON is
  // parsed. The text in more has to begin with a comma.
  return R"({"id":")" + id + R"(","mode":"ovpn","split_tunnel":true,"data":"client\n")" + more + "}";
}

// A null profile counts as not running, so this can be polled before the profile is registered.
bool Running(const ProfilePtr& p) { return p && TestAccess::Launched(*p); }

// Waits for an "update" event with status.
bool UpdateWith(Events& events, const std::string& status) {
  // Updates with another status are consumed on the way, so a test has to ask for statuses in the
  // order they occur.
  while (event::EventPtr ev = events.NextOf("update")) {
    if (ev->Data["status"] == status) return true;
  }
  return false;
}

class EngineRoutesTest : public ApiRoutesTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getppid(), 1) << "these tests replace the bundle's OpenVPN: run them in the sandbox (ctest)";
    ApiRoutesTest::SetUp();
    // The server's threads are all up before the clock counts the threads
    // it waits for at the end.
    ASSERT_EQ(Call("GET", "/ping").status, 200);
    clock_.emplace();
    InstallFakeOpenvpn(kNoteStart + kUntilInterrupt);
  }
  // As the service's shutdown: no restart under way starts anything more.
  void TearDown() override {
    profile::Shutdown();
    for (const auto& [id, p] : profile::GetProfiles()) StopAndWait(p);
    clock_.reset();
  }

  // Starts id through POST /profileStart and waits until its OpenVPN runs.
  ProfilePtr Started(const std::string& id, const std::string& more = "") {
    // The route registers a profile under its reduced id: ab-12 has to be looked up as ab12.
    const std::string reduced = utils::FilterStr(id);
    // The count is taken before the request, so that the note of an earlier run of the same id
    // does not pass for the new one.
    const int before = StartsOf(reduced);
    ExpectReply(Call("POST", "/profileStart", Body(id, more)), 200, kJson, kNull);
    ProfilePtr p = profile::GetProfile(reduced);
    // EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(Eventually([&] { return Running(p) && StartsOf(reduced) > before; })) << id;
    return p;
  }

  // Replaced by a case that needs its own.
  std::optional<EngineClock> clock_;
};

const std::string kHang = "/tmp/scutil.hang", kHangEntered = "/tmp/scutil.hang-entered";
// A scripted OpenVPN that runs first on its first run only; a run that goes
// on lasts until interrupted.
std::string FirstRunThen(const std::string& first) {
  return kNoteStart + "if [ ! -e /tmp/first.done ]; then\n  touch /tmp/first.done\n" + first + "fi\n" +
         kUntilInterrupt;
}

TEST_F(EngineRoutesTest, StartPublishesTheRunWhichTheListingShowsUntilTheStop) {
  InstallFakeOpenvpn(
      "echo 'link remote: [AF_INET]203.0.113.5:1194'\n"
      "echo 'ifconfig utun3 10.8.0.6 10.8.0.5 mtu 1500 netmask 255.255.255.0 up'\n"
      "echo 'Initialization Sequence Completed'\n" +
      kUntilInterrupt);
  const std::string conf = ::testing::TempDir() + "p1.ovpn";
  WriteText(conf, "client\n");
  // Listening begins before the start request, or the first update, connecting, could be missed.
  Events events;
  ExpectReply(Call("POST", "/profileStart", Body("p-1", R"(,"conf_path":")" + conf + R"(")")), 200, kJson, kNull);

  event::EventPtr first = events.NextOf("update");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Data["id"], "p1");
  EXPECT_EQ(first->Data["status"], "connecting");
  event::EventPtr output = events.NextOf("output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->Data, (json::Value{{"id", "p1"}, {"output", "link remote: [AF_INET]203.0.113.5:1194"}}));
  ASSERT_TRUE(UpdateWith(events, "connected"));

  const json::Value listed = json::Value::parse(Call("GET", "/profile").body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const json::Value& p1 = listed.at("p1");
  EXPECT_EQ(p1["id"], "p1");
  EXPECT_EQ(p1["mode"], "ovpn");
  EXPECT_EQ(p1["status"], "connected");
  EXPECT_EQ(p1["server_addr"], "203.0.113.5");
  EXPECT_EQ(p1["client_addr"], "10.8.0.6");
  EXPECT_GT(p1["timestamp"].get<std::int64_t>(), 0);
  EXPECT_TRUE(p1["Routes"].is_null());
  ExpectReply(Call("GET", "/status"), 200, kJson, R"({"status":"connected"})");

  ProfilePtr p = profile::GetProfile("p1");
  ExpectReply(Call("POST", "/profileStop", R"({"id":"p1"})"), 200, kJson, kNull);
  EXPECT_FALSE(Running(p)) << "the reply comes once OpenVPN has exited";
  ASSERT_TRUE(UpdateWith(events, "disconnected"));
  EXPECT_THAT(Call("GET", "/profile").body, HasSubstr(R"("status":"disconnected","timestamp":0)"))
      << "a stopped profile stays listed";
  ExpectReply(Call("GET", "/status"), 200, kJson, R"({"status":"disconnected"})");
}

// A start of a running profile stops it and starts it anew once the old
// run has been cleaned up: its clean-up never deletes the new run's files.
TEST_F(EngineRoutesTest, StartOfARunningProfileRestartsItAfterTheOldCleanUp) {
  // Autostart is set for the file it saves, which ProfileStartByService loads further down.
  ProfilePtr first = Started("p1", R"(,"autostart":true)");
  ProfilePtr second = Started("p1");
  ASSERT_NE(second, first);
  EXPECT_EQ(TestAccess::Status(*first), "disconnected");
  EXPECT_FALSE(TestAccess::Running(*first)) << "cleaned up";

  ASSERT_EQ(ProfileStartByService("p1"), nullptr);
  ProfilePtr third = profile::GetProfile("p1");
  ASSERT_NE(third, second);
  EXPECT_TRUE(Eventually([&] { return Running(third); }));
  EXPECT_FALSE(TestAccess::Running(*second));
  // Two starts through the route and one by the service make three. The note is written by the
  // process itself, so it may appear a little after the launch.
  EXPECT_TRUE(Eventually([] { return StartsOf("p1") == 3; })) << ReadAll(kNotes);
  // The earlier runs used the same file names, so a clean-up that came too late would have removed
  // these.
  for (const std::string& f : TestAccess::Files(*third)) EXPECT_TRUE(Exists(f)) << f;
}

TEST_F(EngineRoutesTest, AutostartSavesTheReducedIdAndDeleteStopsAndForgetsIt) {
  ProfilePtr p = Started("ab-12", R"(,"autostart":true,"password":"pw")");
  ASSERT_NE(p, nullptr);
  profileData saved;
  ASSERT_EQ(loadImportedProfile(Imported("ab12"), saved), nullptr);
  EXPECT_EQ(saved.Id, "ab12");
  EXPECT_EQ(saved.Password, "pw");
  EXPECT_TRUE(saved.Autostart);

  // One delete has three effects to check: the run ends, the registration goes, and the saved file
  // is removed.
  ExpectReply(Call("DELETE", "/profile", R"({"id":"ab12"})"), 200, kJson, kNull);
  EXPECT_FALSE(Running(p));
  EXPECT_EQ(profile::GetProfile("ab12"), nullptr);
  EXPECT_FALSE(Exists(Imported("ab12")));
}

TEST_F(EngineRoutesTest, ProfilePostStartsOnlyAnUnregisteredAutostartProfile) {
  ExpectReply(Call("POST", "/profile", Body("p1", R"(,"autostart":true)")), 200, kJson, kNull);
  ProfilePtr p = profile::GetProfile("p1");
  ASSERT_TRUE(Eventually([&] { return Running(p) && StartsOf("p1") == 1; }));
  const std::string saved = ReadAll(Imported("p1"));
  ASSERT_FALSE(saved.empty());

  // The same request now finds the profile registered. It stops the run, and since the stopped
  // profile stays registered, the start is skipped.
  ExpectReply(Call("POST", "/profile", Body("p1", R"(,"autostart":true)")), 200, kJson, kNull);
  EXPECT_EQ(ReadAll(Imported("p1")), saved) << "not saved again";
  EXPECT_FALSE(Running(p));
  EXPECT_EQ(profile::GetProfile("p1"), p) << "stopped, still registered, not started again";
  EXPECT_EQ(StartsOf("p1"), 1) << ReadAll(kNotes);
}

TEST_F(EngineRoutesTest, FailedStartIs500AndKeepsTheSavedFile) {
  // Without the program the start itself fails. The profile has been saved by then, because saving
  // comes before starting.
  ASSERT_EQ(::unlink(kOpenvpnPath.c_str()), 0);
  ExpectReply(Call("POST", "/profileStart", Body("p1", R"(,"autostart":true)")), 500, kText,
              "500 Internal Server Error");
  auto logged = Logged(1);
  ASSERT_EQ(logged.size(), 1u);
  // The route's own message comes first and the wrapped cause follows on the next line.
  EXPECT_THAT(logged[0], StartsWith("handlers: Handler error: handler: Bind error\nprofile: Failed to start openvpn\n"));
  EXPECT_TRUE(Exists(Imported("p1")));

  // The file kept from the failed request lets this call get past loading and fail at the start as
  // well.
  ExpectError<errortypes::ParseError>(ProfileStartByService("p1"), "handler: Bind error -- autostart profile --");
}

TEST_F(EngineRoutesTest, ServiceStartRunsTheFileUnderItsName) {
  // Autostart stays false here, and the service start runs the profile regardless. The id in the
  // file differs from the file's name to show which of them counts.
  profileData d;
  d.Id = "other";
  d.SplitTunnel = true;
  d.Data = "client\n";
  ASSERT_EQ(saveImportedProfile(Imported("svc"), d), nullptr);
  ASSERT_EQ(ProfileStartByService("svc"), nullptr);
  EXPECT_EQ(profile::GetProfile("other"), nullptr);
  EXPECT_TRUE(Eventually([] { return Running(profile::GetProfile("svc")); }));
  EXPECT_TRUE(Exists(Imported("svc"))) << "the file is not written";
}

TEST_F(EngineRoutesTest, RestartStartsCopiesOfThoseMarkedToReconnect) {
  auto logs = LogRecorder::Install();
  ProfilePtr again = Started("again", R"(,"reconnect":true)"), once = Started("once");
  ExpectReply(Call("POST", "/restart"), 200, kJson, kNull);
  EXPECT_EQ(logs->With("handlers: Restarting...").size(), 1u);
  // A profile marked to reconnect is replaced by a new object under the same id, while the
  // unmarked one keeps its object and is merely stopped.
  ProfilePtr copy = profile::GetProfile("again");
  ASSERT_NE(copy, again);
  EXPECT_TRUE(Eventually([&] { return Running(copy); }));
  EXPECT_EQ(profile::GetProfile("once"), once);
  EXPECT_EQ(TestAccess::Status(*once), "disconnected");
}

TEST_F(EngineRoutesTest, StopStopsEveryProfileAndKeepsThemListed) {
  // They are started against the order of their ids, so the listing that begins with a1 does not
  // simply follow the order of starting.
  ProfilePtr b = Started("b2"), a = Started("a1");
  EXPECT_THAT(Call("GET", "/profile").body, StartsWith(R"({"a1":{"id":"a1",)"));
  ExpectReply(Call("POST", "/stop"), 200, kJson, kNull);
  EXPECT_FALSE(Running(a));
  EXPECT_FALSE(Running(b));
  EXPECT_EQ(profile::GetProfiles().size(), 2u);
}

// The clean-up clears the store keys with the tool, which may hang; the
// registry is free for readers meanwhile.
TEST_F(EngineRoutesTest, StatusAndListingAnswerWhileTheStoreToolHangs) {
  Started("p1");
  utils::tool_testing::HangScutilListings(kHang, kHangEntered);
  WriteText(kHang, "");
  ExpectReply(Call("DELETE", "/profile", R"({"id":"p1"})"), 200, kJson, kNull);
  ASSERT_TRUE(Eventually([] { return Exists(kHangEntered); })) << "the clean-up clears the keys";
  for (const char* path : {"/status", "/profile"}) {
    const std::string timed =
        Curl("-o /dev/null -w '%{http_code} %{time_total}' 'http://localhost" + std::string(path) + "'");
    std::istringstream in(timed);
    int status = 0;
    double seconds = 0;
    in >> status >> seconds;
    EXPECT_EQ(status, 200) << path << ": " << timed;
    EXPECT_LT(seconds, 0.1) << path;
  }
  ::unlink(kHang.c_str());
}

struct EndedRunCase {
  const char* name;
  std::string firstRun;
  bool timeout;
};

class StartDuringCleanUp : public EngineRoutesTest, public ::testing::WithParamInterface<EndedRunCase> {};

// A client that starts again on "disconnected" meets the old run's clean-up,
// held here by a hanging store tool: its start waits for it, then runs.
TEST_P(StartDuringCleanUp, StartsOnceTheOldRunIsCleanedUp) {
  // The connect watchdog fires once the tool is set to hang.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  clock_.emplace(
      [fired](std::chrono::nanoseconds d) {
        if (d == 60s && !fired->exchange(true)) {
          EXPECT_TRUE(Eventually([] { return Exists(kHang); }));
        }
      },
      1);
  InstallFakeOpenvpn(FirstRunThen(GetParam().firstRun));
  utils::tool_testing::HangScutilListings(kHang, kHangEntered);
  Events events;
  ExpectReply(Call("POST", "/profileStart", Body("p1", GetParam().timeout ? R"(,"timeout":true)" : "")), 200,
              kJson, kNull);
  WriteText(kHang, "");
  ASSERT_NE(events.NextOf("disconnected"), nullptr);
  ASSERT_TRUE(Eventually([] { return Exists(kHangEntered); })) << "the clean-up clears the keys";
  std::jthread release([] {
    std::this_thread::sleep_for(300ms);
    ::unlink(kHang.c_str());
  });
  ExpectReply(Call("POST", "/profileStart", Body("p1")), 200, kJson, kNull);
  EXPECT_TRUE(Eventually([] { return Running(profile::GetProfile("p1")) && StartsOf("p1") == 2; }))
      << ReadAll(kNotes);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StartDuringCleanUp,
    ::testing::Values(EndedRunCase{"byItself", "while [ ! -e " + kHang + " ]; do sleep 0.02; done\nexit 0\n", false},
                      EndedRunCase{"byTheConnectWatchdog", "", true}),
    [](const auto& info) { return info.param.name; });

// OpenVPN restarts a lost connection itself and says so; the service then
// stops it and starts a copy. A stop request answered meanwhile wins.
TEST_F(EngineRoutesTest, StopDuringAnInactivityRestartStaysAStop) {
  auto restarting = std::make_shared<std::atomic<bool>>(false), answered = std::make_shared<std::atomic<bool>>(false);
  // Holds the restart's stop in its wait for the minimum run time.
  clock_.emplace([restarting, answered](std::chrono::nanoseconds d) {
    if (d > 7s && d <= 8s && !restarting->exchange(true)) {
      EXPECT_TRUE(Eventually([answered] { return answered->load(); }));
    }
  });
  InstallFakeOpenvpn(FirstRunThen("echo 'Inactivity timeout (--ping-restart), restarting'\n"));
  ProfilePtr p = Started("p1", R"(,"reconnect":true)");
  ASSERT_TRUE(Eventually([restarting] { return restarting->load(); }));
  ExpectReply(Call("POST", "/profileStop", R"({"id":"p1"})"), 200, kJson, kNull);
  *answered = true;
  p->Wait();
  EXPECT_FALSE(Eventually([] { return StartsOf("p1") > 1; }, 1s)) << ReadAll(kNotes);
  EXPECT_FALSE(Running(profile::GetProfile("p1")));
}

TEST_F(EngineRoutesTest, SystemProfileDeleteStopsAndRemovesItsConnection) {
  // The connection has to exist before the system profile of the same id. In the other order, the
  // start route would activate the system profile and build no connection.
  ProfilePtr p = Started("s1");
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"s1"})").status, 200);
  ExpectReply(Call("DELETE", "/sprofile", R"({"id":"s1"})"), 200, kJson, kNull);
  EXPECT_FALSE(Running(p));
  EXPECT_EQ(profile::GetProfile("s1"), nullptr);
  EXPECT_FALSE(Exists("/var/lib/quorin-client/profiles/s1.conf"));
}

}  // namespace
}  // namespace quorin::handlers
