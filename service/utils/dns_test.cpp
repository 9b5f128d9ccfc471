#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "service/utils/tool_testing.h"
#include "service/utils/utils.h"
#include "standins/scutil.h"

namespace quorin::utils {
namespace {
using namespace tool_testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::string kServiceId(standins::scutil::DefaultServiceId);
const std::string kServiceKey = "/Network/Service/" + kServiceId + "/DNS";
const std::string kRestoreKey = "/Network/Quorin/Restore/" + kServiceId;
const std::string kVpnKey = "/Network/Quorin/DNS";
const std::string kFlushCall = "killall\t-HUP\tmDNSResponder";

std::string show(const std::string& key) { return GetScutilKey(key.substr(0, 5), key.substr(6)).first; }

struct ServiceDns {
  std::string state;
  std::string setup;
  bool operator==(const ServiceDns&) const = default;
};

ServiceDns serviceDns() { return {show("State:" + kServiceKey), show("Setup:" + kServiceKey)}; }

void freshStore() { std::filesystem::remove(kStandinState + "scutil.json"); }

class DnsTest : public SandboxTest {};

// Whatever the service had and whatever earlier connections left, a tunnel's
// backup, copy and restore give the service its own DNS back.
TEST_F(DnsTest, BackupCopyRestoreGivesTheServiceItsDnsBack) {
  struct Case {
    const char* name;
    bool setupDns;
    bool vpnAppliedBefore;
    bool staleRestoreKeys;
  } cases[] = {
      {"state DNS only", false, false, false},
      {"state and setup DNS", true, false, false},
      {"VPN DNS already applied", false, true, false},
      {"VPN DNS already applied over setup DNS", true, true, false},
      {"restore keys of an earlier connection", false, false, true},
      {"restore keys of an earlier connection, setup DNS", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshStore();
    if (c.setupDns) ScutilDirect(SetDnsLines("Setup:" + kServiceKey, "9.9.9.9", "home.lan", false));
    if (c.staleRestoreKeys) {
      ScutilDirect(SetDnsLines("State:" + kRestoreKey, "6.6.6.6", "old.lan", false));
      ScutilDirect(SetDnsLines("Setup:" + kRestoreKey, "6.6.6.6", "old.lan", false));
    }
    ScutilDirect(SetDnsLines("State:" + kVpnKey, "10.8.0.1", "vpn.example", true));
    const ServiceDns before = serviceDns();
    const std::string vpn = show("State:" + kVpnKey);
    if (c.vpnAppliedBefore) {
      ASSERT_EQ(BackupScutilDns(), nullptr);
      ASSERT_EQ(CopyScutilDns(kVpnKey), nullptr);
    }

    ASSERT_EQ(BackupScutilDns(), nullptr);
    ASSERT_EQ(CopyScutilDns(kVpnKey), nullptr);
    EXPECT_EQ(serviceDns(), (ServiceDns{vpn, vpn}));
    ASSERT_EQ(RestoreScutilDns(), nullptr);
    EXPECT_EQ(serviceDns(), before);
    EXPECT_THAT(show("State:" + kRestoreKey), Not(HasSubstr("No such key")));
  }
}

TEST_F(DnsTest, BackupWithoutStateDnsSavesNothing) {
  ScutilDirect({"remove State:" + kServiceKey});
  RecordScutilRuns();
  EXPECT_EQ(BackupScutilDns(), nullptr);
  EXPECT_EQ(ScutilRuns().size(), 2u);  // the lookup and the show
  EXPECT_THAT(show("State:" + kRestoreKey), HasSubstr("No such key"));
  EXPECT_THAT(show("Setup:" + kRestoreKey), HasSubstr("No such key"));
}

TEST_F(DnsTest, RestoreWithNothingSavedChangesNothingAndDoesNotFlush) {
  ScutilDirect(SetDnsLines("State:" + kServiceKey, "10.8.0.1", "vpn.example", true));
  const ServiceDns before = serviceDns();
  RecordScutilRuns();
  EXPECT_EQ(RestoreScutilDns(), nullptr);
  EXPECT_EQ(ScutilRuns().size(), 2u);
  EXPECT_EQ(serviceDns(), before);
  EXPECT_THAT(CallsOf("killall"), IsEmpty());
}

TEST_F(DnsTest, RestoreWithNothingMarkedCopiesNothingAndStillFlushes) {
  ASSERT_EQ(BackupScutilDns(), nullptr);
  ScutilDirect(SetDnsLines("State:" + kServiceKey, "192.168.1.53", "home.lan", false));
  const ServiceDns before = serviceDns();
  RecordScutilRuns();
  EXPECT_EQ(RestoreScutilDns(), nullptr);
  EXPECT_EQ(ScutilRuns().size(), 4u);  // the lookup and three shows
  EXPECT_EQ(serviceDns(), before);
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));
}

TEST_F(DnsTest, CopyOfTheVpnDnsIsOneRunAndFlushes) {
  ScutilDirect(SetDnsLines("State:" + kVpnKey, "10.8.0.1", "vpn.example", true));
  RecordScutilRuns();
  EXPECT_EQ(CopyScutilDns(kVpnKey), nullptr);
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nshow State:/Network/Global/IPv4\nquit\n",
                                        "open\nget State:" + kVpnKey + "\nset State:" + kServiceKey +
                                            "\nset Setup:" + kServiceKey + "\nquit\n"));
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));
  // the system follows the primary service's DNS
  EXPECT_THAT(show("State:/Network/Global/DNS"), HasSubstr("10.8.0.1"));
}

// Polls the call log until it holds `count` flushes; gives when each was seen.
std::vector<Clock::time_point> flushTimes(std::size_t count, Clock::time_point deadline) {
  std::vector<Clock::time_point> seen;
  while (seen.size() < count && Clock::now() < deadline) {
    const std::size_t now = CallsOf("killall").size();
    while (seen.size() < now) seen.push_back(Clock::now());
    std::this_thread::sleep_for(5ms);
  }
  return seen;
}

TEST_F(DnsTest, FlushRunsOnceAtOnceAndThreeTimesMoreASecondApart) {
  const auto start = Clock::now();
  ClearDNSCache();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));

  auto seen = flushTimes(4, start + 15s);
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i] - seen[i - 1], 900ms) << "repeat " << i;
    EXPECT_LE(seen[i] - seen[i - 1], 3s) << "repeat " << i;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(CallsOf("killall"), std::vector<std::string>(4, kFlushCall));
}

TEST(RunGuardedDeathTest, EscapingFailureIsLoggedAndEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunGuarded("utils: Panic", [] { throw errortypes::Panic("no randomness"); }),
              ::testing::ExitedWithCode(2), "utils: Panic .*panic=.*no randomness.*stack=.*panic: no randomness");
}

}  // namespace
}  // namespace quorin::utils
