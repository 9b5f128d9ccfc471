/*
 * Feeds single lines of OpenVPN output to a profile through TestAccess::ParseLine and checks the
 * reactions: the published JSON state, the events, the stop flag, the token and the pauses taken.
 * ParseLine classifies and reacts before it returns, so state can be read straight after the call.
 * Restarts run as separate tasks, so those tests wait for evidence of them. EngineClock supplies
 * the time and records each requested pause; the tests tell pauses apart by length, 3 s for the
 * authentication pause and the address error delay, 4 s for the end of a network reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <thread>

#include "service/profile/engine_testing.h"

namespace quorin::profile {
namespace {

using namespace engine_testing;
using testing_helpers::Events;
using testing_helpers::LogRecorder;
using testing_helpers::RegistryTest;
using namespace std::chrono_literals;

struct AddressCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only what
  // GoogleTest accepts there: letters, digits and underscores.
  const char* name;
  const char* line;
  const char* server;  // expected afterwards
  const char* client;
  // Whether an "update" event is due. This is not the same as a changed address: firstRowDecides
  // expects an update with both old addresses, because the connected reaction publishes too.
  bool published;
};

class ParseAddress : public RegistryTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ParseAddress, SetsTheAddressTheLineNames) {
  EngineClock clock;
  ProfilePtr p = SplitProfile("p1");
  // Seeding both addresses makes a failed cut visible: setAddress returns before it writes when
  // there is no value, so the old text must survive rather than turn empty.
  TestAccess::Publish(*p, {"connecting", 0, "old-server", "old-client"});
  Events events;
  TestAccess::ParseLine(*p, GetParam().line);
  json::Value j = *p;
  EXPECT_EQ(j["server_addr"], GetParam().server);
  EXPECT_EQ(j["client_addr"], GetParam().client);
  event::EventPtr ev = GetParam().published ? events.NextOf("update", 1s) : nullptr;
  if (GetParam().published) {
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Data, j);
  } else {
    EXPECT_EQ(events.NextOf("update", 100ms), nullptr);
  }
}

// The cuts work from fixed marks. In serverV6 the last ":" is the one before the port, so the
// colons inside 2001:db8::1 stay. In ifconfigTooFewPieces the text between the words is "utun3 ",
// which splits into "utun3" and an empty piece, two where three are needed. In
// ipBroadcastWithoutSlash the second word has no "/", and a line with "broadcast" never falls back
// to the address pattern.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseAddress,
    ::testing::Values(
        AddressCase{"serverV4", "UDPv4 link remote: [AF_INET]203.0.113.5:1194", "203.0.113.5", "old-client", true},
        AddressCase{"serverV6", "UDPv6 link remote: [AF_INET6]2001:db8::1:1194", "2001:db8::1", "old-client", true},
        AddressCase{"serverWithoutBracket", "link remote: 198.51.100.7:1194", "link remote: 198.51.100.7", "old-client", true},
        // the last "]" after the last ":" cannot be cut
        AddressCase{"serverUncuttable", "link remote: x:1194 [y]", "old-server", "old-client", false},
        AddressCase{"ifconfig", "/sbin/ifconfig utun3 10.8.0.6 10.8.0.5 mtu 1500 netmask 255.255.255.255 up", "old-server",
                    "10.8.0.6", true},
        AddressCase{"ifconfigTooFewPieces", "ifconfig utun3 netmask", "old-server", "old-client", false},
        AddressCase{"ifconfigNetmaskFirst", "netmask first, then ifconfig a b c", "old-server", "old-client", false},
        AddressCase{"dhcp", "DHCP IP/netmask of 10.8.0.6/255.255.255.0 on interface", "old-server", "10.8.0.6", true},
        AddressCase{"subnet", "network/local/netmask 10.8.0.0/10.8.0.6/255.255.255.0", "old-server", "10.8.0.6", true},
        AddressCase{"ipBroadcast", "/sbin/ip addr add dev tun0 10.8.0.6/24 broadcast 10.8.0.255", "old-server", "10.8.0.6", true},
        AddressCase{"ipPattern", "/sbin/ip addr add dev tun0 local 10.8.0.6 peer 10.8.0.5", "old-server", "10.8.0.6", true},
        AddressCase{"ipBroadcastWithoutSlash", "ip addr add dev tun0 10.8.0.6 broadcast 10.8.0.255", "old-server", "old-client", false},
        AddressCase{"ipNoAddress", "ip addr add dev tun0 no address", "old-server", "old-client", false},
        // the first row that matches decides
        AddressCase{"firstRowDecides", "Initialization Sequence Completed link remote: [AF_INET]1.2.3.4:1", "old-server", "old-client",
                    true},
        AddressCase{"noRow", "nothing of interest", "old-server", "old-client", false}),
    [](const auto& info) { return info.param.name; });

using ParseLine = RegistryTest;

TEST_F(ParseLine, ConnectedBackdatesTheTimestampAndValidatesTheToken) {
  EngineClock clock;
  ProfilePtr p = SplitProfile("p1");
  auto [copy, err] = token::Update("p1", "", "", 60);
  ASSERT_EQ(err, nullptr);
  // Must be set before the line is parsed: connected() marks a token valid only when the profile
  // holds one.
  TestAccess::Token(*p) = token::Get("p1", "", "");
  Events events;
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(utils::WallNow().time_since_epoch()).count();
  TestAccess::ParseLine(*p, "2026 Initialization Sequence Completed");
  event::EventPtr ev = events.NextOf("update");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Data["status"], "connected");
  // connected() sets the time back by kConnectedBackdate, 5 s here. The exact comparison needs the
  // clock to stand still between the reading above and the parse.
  EXPECT_EQ(ev->Data["timestamp"], unix - 5);
  EXPECT_TRUE(TestAccess::Token(*p)->Copy().Valid);
}

TEST_F(ParseLine, InactiveMarksTheEndExpectedAndOtherTimeoutsRestart) {
  EngineClock clock;
  ProfilePtr p = SplitProfile("p1");
  TestAccess::Publish(*p, {"connected", 1, "", ""});
  Events events;
  TestAccess::ParseLine(*p, "Inactivity timeout (--inactive), exiting");
  event::EventPtr ev = events.NextOf("inactive");
  ASSERT_NE(ev, nullptr);
  // The inactive reaction sets only the stop flag and leaves Status alone; the run's end changes
  // that later.
  EXPECT_EQ(ev->Data["status"], "connected");
  EXPECT_TRUE(TestAccess::Stopping(*p));

  // A ping timeout restarts the profile, which is already stopping: nothing.
  auto logs = LogRecorder::Install();
  // This line does queue a restart task, but inactivityRestart sees the stop flag and returns
  // before it calls Stop, so neither an event nor the disconnect log entry may appear.
  TestAccess::ParseLine(*p, "Inactivity timeout (--ping-restart), restarting");
  EXPECT_TRUE(events.Quiet());
  EXPECT_TRUE(logs->With("profile: Disconnecting").empty());
}

TEST_F(ParseLine, AuthErrorAtMostOncePerTenSecondsTheTokenRenewedEachTime) {
  EngineClock clock;
  ProfilePtr p = SplitProfile("p1");
  ASSERT_EQ(token::Update("p1", "", "", 60).second, nullptr);
  TestAccess::Token(*p) = token::Get("p1", "", "");
  Events events;
  std::string value = TestAccess::Token(*p)->Copy().Value;
  // Parses one failure after moving the clock and tells whether "auth_error" was published. The
  // token check applies to suppressed failures too, since authFailure renews the token before it
  // looks at the gap; value moves along so that each renewal is compared with the one before.
  auto failLine = [&](std::chrono::seconds after, const std::string& line) {
    clock.Advance(after);
    TestAccess::ParseLine(*p, line);
    std::string renewed = TestAccess::Token(*p)->Copy().Value;
    EXPECT_NE(renewed, value) << line;
    value = renewed;
    return events.NextOf("auth_error", 200ms) != nullptr;
  };
  EXPECT_TRUE(failLine(0s, "AUTH: Received control message: AUTH_FAILED"));
  EXPECT_TRUE(TestAccess::Stopping(*p));
  EXPECT_TRUE(TestAccess::AuthFailed(*p));
  // 3 s of pause plus 4 s make 7 s since the first error, within the 10 s gap. A suppressed
  // failure neither pauses nor moves lastAuthErr, so the next one is measured from the first: 7 +
  // 4 = 11 s.
  EXPECT_FALSE(failLine(4s, "AUTH_FAILED again"));
  EXPECT_TRUE(failLine(4s, "AUTH_FAILED, 11 s after the first"));  // the 3 s pause counts
  int pauses = 0;
  for (auto d : clock.Slept()) pauses += d == 3s;
  EXPECT_EQ(pauses, 2);

  // "auth-failure" after a failure falls through to the later rows.
  TestAccess::ParseLine(*p, "auth-failure link remote: [AF_INET]203.0.113.9:1194");
  EXPECT_EQ((json::Value(*p))["server_addr"], "203.0.113.9");
}

TEST_F(ParseLine, FirstAuthFailureLineCountsAsAFailure) {
  EngineClock clock;
  ProfilePtr p = SplitProfile("p1");
  Events events;
  // The line lacks "AUTH_FAILED", so it matches only because authFailed is still false on a new
  // profile.
  TestAccess::ParseLine(*p, "SIGTERM[soft,auth-failure] received, process exiting");
  EXPECT_NE(events.NextOf("auth_error", 1s), nullptr);
  EXPECT_TRUE(TestAccess::Stopping(*p));
}

TEST_F(EngineTest, BurstOfAddressErrorsRestartsEverythingOnce) {
  auto burst = std::make_shared<std::latch>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  // The first task's 3 s delay lasts until the whole burst has been parsed.
  EngineClock clock([burst, first](std::chrono::nanoseconds d) {
    // Only the first 3 s pause blocks. Without this hold the task could clear the pending flag in
    // the middle of the burst, and a later line would rightly queue a second restart.
    if (d == 3s && first->exchange(false)) burst->wait();
  });
  ProfilePtr p = SplitProfile("p1");
  for (int i = 0; i < 5; ++i) TestAccess::ParseLine(*p, "write UDP: Can't assign requested address (code=49)");
  // Must follow the loop: the first line sets the pending flag, the other four find it set and
  // return, and only then may the task go on.
  burst->count_down();
  // Each restart with the network reset ends with a 4 s pause.
  auto resets = [&] {
    auto slept = clock.Slept();
    return std::count(slept.begin(), slept.end(), 4s);
  };
  ASSERT_TRUE(Eventually([&] { return resets() == 1; }));
  // Real time for a surplus restart to show itself, since the wait above ends at the first reset.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resets(), 1);
}

// OpenVPN's socket errors, with and without its time stamp.
TEST_F(EngineTest, AddressErrorsOfOpenvpnsSocketsRestartEverything) {
  const char* lines[] = {
      "write UDP: Can't assign requested address (code=49)",
      "2026-12-31 01:26:39 write UDPv4: Can't assign requested address (code=49)",
      "2026-12-31 01:26:39 us=997791 TCP: connect to [AF_INET]203.0.113.5:443 failed: Can't assign requested "
      "address (code=49)",
      "TCP/UDP: Socket bind failed on local address [AF_INET]10.0.0.2:0: Can't assign requested address (code=49)"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EngineClock clock;
    ProfilePtr p = SplitProfile("p1");
    // A missing file only keeps the line from being forwarded as output; it is still classified
    // and acted on.
    p->ConfPath = "/nonexistent/conf";
    TestAccess::ParseLine(*p, line);
    // The wait also separates the rounds. The pending flag is shared by all profiles and is
    // cleared before the restart begins, so once the 4 s pause is seen the next line can ask for
    // its own restart.
    ASSERT_TRUE(Eventually([&] {
      auto slept = clock.Slept();
      // The restart with the network reset ends with a 4 s pause.
      return std::count(slept.begin(), slept.end(), 4s) == 1;
    })) << "no restart after the address error";
  }
}

// Text that a server pushed or a profile configured, printed by the up
// script or by OpenVPN's echo, or a peer's words that OpenVPN quotes:
// routed as output and matched by no row.
TEST_F(ParseLine, TextNotOfOpenvpnsOwnIsNotMatched) {
  // The last three hold the address error's words but miss the pattern: the proxy reply and the
  // control message do not begin with a socket call's name, and the last has text after the
  // closing "(code=49)".
  const char* lines[] = {"dhcp-option DOMAIN AUTH_FAILED.example",
                         "dhcp-option DOMAIN Initialization Sequence Completed",
                         "2026-12-31 01:26:39 ECHO:msg Can't assign requested address (code=49)",
                         "2026-12-31 01:26:39 us=997791 ECHO:Initialization Sequence Completed",
                         "ECHO:AUTH_FAILED",
                         "ECHO:Inactivity timeout (--ping-restart), restarting",
                         "ECHO:link remote: [AF_INET]203.0.113.5:1194",
                         "HTTP proxy returned: 'HTTP/1.0 503 Can't assign requested address (code=49)'",
                         "AUTH: Received control message: AUTH_PENDING,Can't assign requested address (code=49)",
                         "write UDP: Can't assign requested address (code=49) and more"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(classifyOutputLine(line, false).kind, OutputLine::Other);
    EngineClock clock;
    std::string conf = ::testing::TempDir() + "conf-p1";
    // The file must exist, or parseLine would skip pushOutput and the "output" event awaited below
    // would not come.
    utils::testing_helpers::WriteText(conf, "");
    ProfilePtr p = SplitProfile("p1");
    p->ConfPath = conf;
    Events events;
    TestAccess::ParseLine(*p, line);
    event::EventPtr ev = events.Next();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Type, "output");
    EXPECT_EQ(ev->Data["output"], line);
    EXPECT_TRUE(events.Quiet());
    EXPECT_FALSE(TestAccess::Stopping(*p));
    // Reactions may run as tasks of their own, so they get a moment to reach their first pause
    // before the clock is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(clock.Slept().empty()) << "a task of a reaction ran";
    std::filesystem::remove(conf);
  }
}

TEST_F(ParseLine, WithoutConfigurationFileEveryLineIsOnlyLogged) {
  EngineClock clock;
  ProfilePtr p = SplitProfile("p1");
  p->ConfPath = "/nonexistent/conf";
  auto logs = LogRecorder::Install();
  Events events;
  TestAccess::ParseLine(*p, "some line");
  EXPECT_TRUE(events.Quiet());
  auto entries = logs->Entries();
  // Exactly two entries: the notice about the file and the line itself, which is logged whether or
  // not the file exists. The size is asserted first because the entries are then indexed.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "Missing conf file, profile log will not be written.");
  EXPECT_EQ(entries[1].message, "New Line received:");
  EXPECT_EQ(entries[1].fields["line"], "some line");
}

}  // namespace
}  // namespace quorin::profile
