#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/profile/testing_helpers.h"
#include "service/utils/tool_testing.h"
#include "service/watch/internal.h"
#include "standins/scutil.h"

namespace quorin::watch {
namespace {

using namespace utils::tool_testing;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kServiceId(standins::scutil::DefaultServiceId);
const std::string kServiceDns = "State:/Network/Service/" + kServiceId + "/DNS";
const std::string kRestore = "State:/Network/Quorin/Restore/" + kServiceId;
const std::string kVpn = "State:/Network/Quorin/DNS";
const std::string kConnection = "State:/Network/Quorin/Connection/";
const std::string kFirstId(32, 'a');
// The row with two connections expects the settings of the "a" id, so it relies on the listing
// giving that id first.
const std::string kSecondId(32, 'b');

std::string show(const std::string& key) { return ScutilDirect({"show " + key}); }

// servers is a space-separated list. marked adds the "Quorin : true" entry that tells the VPN's
// DNS from the machine's own, so rows that store the machine's servers pass false.
void set(const std::string& key, const std::string& servers, bool marked = true) {
  ScutilDirect(SetDnsLines(key, servers, "vpn.example", marked));
}

// The machine's own DNS, from which the global DNS follows: 192.168.1.1.
void vpnDiffers() { set(kVpn, "10.8.0.1"); }
void failEveryRun() { WriteText(kStandinState + "scutil.fail", ""); }
// The failure comes at run n. With 3, both shows of a connected pass still succeed and the next
// step fails: the connection listing when the VPN key is missing, the backup's service lookup when
// a re-apply is due.
void failRun(int n) { WriteText(kStandinState + "scutil.fail", std::to_string(n)); }

// The overall status becomes status.
void registerProfile(const std::string& status) {
  auto p = profile::testing_helpers::NewProfile("p1");
  profile::TestAccess::Published published;
  published.status = status;
  profile::TestAccess::Publish(*p, published);
  profile::testing_helpers::Register(p);
}

// One row: under status and the arranged store, dnsPass must turn before into after. arrange and
// check may be null; logged has to match all messages, in order.
struct Case {
  const char* name;
  std::string status;
  std::function<void()> arrange;
  // Written as {dnsState, reset}: {true, false} means a restore is due and no difference is
  // pending.
  DnsFlags before;
  DnsFlags after;
  std::vector<std::string> logged;
  std::function<void()> check;
};

class DnsWatchTest : public profile::testing_helpers::RegistryTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so outside the sandbox no DNS key
    // gets written.
    ASSERT_EQ(::getppid(), 1) << "not inside a sandbox: run the tests through ctest";
    RegistryTest::SetUp();
    RecordScutilRuns();
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first row needs no special case.
    std::filesystem::remove(kStandinState + "scutil.json");
    std::filesystem::remove(kStandinState + "scutil.fail");
    registerProfile(c.status);
    if (c.arrange) c.arrange();
    // Comes after arrange, so that the recorded runs belong to the pass alone; the first row
    // expects none.
    ClearScutilRuns();
    LogCapture logs;
    DnsFlags flags = c.before;

    dnsPass(flags);

    // Gone before c.check, so that a failure meant for the pass is not still set when the check
    // reads the store.
    std::filesystem::remove(kStandinState + "scutil.fail");
    EXPECT_EQ(flags.dnsState, c.after.dnsState);
    EXPECT_EQ(flags.reset, c.after.reset);
    EXPECT_EQ(logs.Messages(), c.logged);
    if (c.check) c.check();
  }

  FakeClock clock_;  // the flushes' repeats need not take seconds
};

// The rows follow dnsPass's branches: not connected, no global DNS, no VPN key, then the
// comparison. reset keeps its old value wherever the comparison is not reached, which is why some
// rows start with it true.
TEST_F(DnsWatchTest, EachPassFollowsTheTableOfStates) {
  const std::vector<Case> cases = {
      {"not connected, nothing watched", "disconnected", nullptr, {false, true}, {false, true}, {},
       [] { EXPECT_TRUE(ScutilRuns().empty()); }},
      {"not connected, restore succeeds", "connecting",
       [] {
         set(kRestore, "192.168.1.1", false);
         set(kServiceDns, "10.8.0.1");
       },
       {true, true}, {false, true}, {},
       [] {
         EXPECT_THAT(show(kServiceDns), HasSubstr("192.168.1.1"));
         EXPECT_THAT(show(kServiceDns), Not(HasSubstr("Quorin : true")));
       }},
      {"not connected, restore fails and stays due", "disconnected", failEveryRun, {true, false}, {true, false},
       {"watch: Failed to restore DNS"}, nullptr},
      {"connected, no global DNS", "connected", [] { ScutilDirect({"remove " + kServiceDns}); }, {false, true},
       {false, true}, {}, [] { EXPECT_THAT(show(kVpn), HasSubstr("No such key")); }},
      {"connected, VPN key filled from the first connection", "connected",
       [] {
         set(kConnection + kFirstId, "10.8.0.1");
         set(kConnection + kSecondId, "10.9.0.1");
       },
       {false, true}, {true, true}, {},
       [] {
         EXPECT_THAT(show(kVpn), HasSubstr("10.8.0.1"));
         // Filling the key leaves the service's DNS alone, since the comparison waits for the next
         // pass.
         EXPECT_THAT(show(kServiceDns), Not(HasSubstr("10.8.0.1")));
       }},
      {"connected, no VPN key and no connection", "connected", nullptr, {false, false}, {true, false}, {},
       [] { EXPECT_THAT(show(kVpn), HasSubstr("No such key")); }},
      {"connected, listing the connections fails", "connected", [] { failRun(3); }, {false, false}, {true, false},
       {"watch: Failed to get DNS connection IDs"}, nullptr},
      {"connected, same servers, other domains", "connected", [] { set(kVpn, "192.168.1.1"); }, {false, true},
       {true, false}, {}, nullptr},
      {"connected, first difference", "connected", vpnDiffers, {false, false}, {true, true}, {},
       [] { EXPECT_THAT(show(kServiceDns), Not(HasSubstr("10.8.0.1"))); }},
      {"connected, same servers in another order differ", "connected",
       [] {
         set(kServiceDns, "192.168.1.1 192.168.1.2", false);
         set(kVpn, "192.168.1.2 192.168.1.1");
       },
       {false, false}, {true, true}, {}, nullptr},
      {"connected, second difference in a row", "connected", vpnDiffers, {true, true}, {true, false},
       {"watch: Lost DNS settings updating..."},
       [] {
         EXPECT_THAT(show(kServiceDns), HasSubstr("10.8.0.1"));
         EXPECT_THAT(show(kRestore), HasSubstr("192.168.1.1"));
       }},
      // Runs: the two shows, then the service lookup of the backup.
      {"connected, backup before the re-apply fails", "connected",
       [] {
         // reset goes back to false even though the re-apply stopped at the backup, so it again
         // takes two differing passes to try once more.
         vpnDiffers();
         failRun(3);
       },
       {true, true}, {true, false}, {"watch: Lost DNS settings updating...", "watch: Failed to backup DNS settings"},
       [] { EXPECT_THAT(show(kServiceDns), Not(HasSubstr("10.8.0.1"))); }},
  };
  for (const Case& c : cases) run(c);
}

// With reset already true, one differing pass re-applies. The logged lists are the parsed ones, so
// fd00::1 is absent from vpn_addresses although the key holds it.
TEST_F(DnsWatchTest, ReapplyLogsTheFourParsedLists) {
  registerProfile("connected");
  set(kVpn, "10.8.0.1 fd00::1");
  LogCapture logs;
  DnsFlags flags{true, true};

  dnsPass(flags);

  const std::vector<Logged> entries = logs.Entries();
  // A backup and copy that succeed log nothing, so the warning stands alone.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].fields, (std::map<std::string, std::string>{{"global_addresses", "list{\"192.168.1.1\"}"},
                                                                    {"global_domains", "list{}"},
                                                                    {"vpn_addresses", "list{\"10.8.0.1\"}"},
                                                                    {"vpn_domains", "list{\"vpn.example\"}"}}));
}

}  // namespace
}  // namespace quorin::watch
