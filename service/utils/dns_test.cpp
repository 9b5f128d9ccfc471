#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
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

// The constants below are built from this one, so it has to stay above them: within a file,
// initialisation follows the order of definition.
const std::string kServiceId(standins::scutil::DefaultServiceId);
const std::string kServiceKey = "/Network/Service/" + kServiceId + "/DNS";
const std::string kRestoreKey = "/Network/Quorin/Restore/" + kServiceId;
const std::string kVpnKey = "/Network/Quorin/DNS";
const std::string kFlushCall = "killall\t-HUP\tmDNSResponder";

// Splits a full key at its colon: "State:/Network/Quorin/DNS" becomes "State" and
// "/Network/Quorin/DNS". The error is dropped; a missing key shows up as text containing "No such
// key", so absent keys can be compared like present ones.
std::string show(const std::string& key) { return GetScutilKey(key.substr(0, 5), key.substr(6)).first; }

struct ServiceDns {
  std::string state;
  std::string setup;
  bool operator==(const ServiceDns&) const = default;
};

ServiceDns serviceDns() { return {show("State:" + kServiceKey), show("Setup:" + kServiceKey)}; }

// Without the file the store is back at its defaults, which include State DNS on the service; that
// is why readyForBackup sets none. Removing a file that does not exist is no error here.
void freshStore() { std::filesystem::remove(kStandinState + "scutil.json"); }

// The input of one tool run with these command lines.
std::string runText(const std::vector<std::string>& lines) {
  std::string text = "open\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + "quit\n";
}

// The four keys a backup and a restore work on.
struct DnsKeys {
  std::string stateService;
  std::string setupService;
  std::string stateRestore;
  std::string setupRestore;
  bool operator==(const DnsKeys&) const = default;
};

DnsKeys dnsKeys() {
  return {show("State:" + kServiceKey), show("Setup:" + kServiceKey), show("State:" + kRestoreKey),
          show("Setup:" + kRestoreKey)};
}

// Home DNS on the service (Setup DNS too when setupDns), stale saved keys.
void readyForBackup(bool setupDns) {
  freshStore();
  if (setupDns) ScutilDirect(SetDnsLines("Setup:" + kServiceKey, "9.9.9.9", "home.lan", false));
  ScutilDirect(SetDnsLines("State:" + kRestoreKey, "6.6.6.6", "old.lan", false));
  ScutilDirect(SetDnsLines("Setup:" + kRestoreKey, "6.6.6.6", "old.lan", false));
}

// The VPN's DNS on the service, its home DNS saved (Setup DNS too when setupDns).
void readyForRestore(bool setupDns) {
  freshStore();
  ScutilDirect(SetDnsLines("State:" + kRestoreKey, "192.168.1.53", "home.lan", false));
  if (setupDns) ScutilDirect(SetDnsLines("Setup:" + kRestoreKey, "9.9.9.9", "home.lan", false));
  // The copy writes the VPN's DNS to both domains even when the service had no Setup DNS, so the
  // preparation does the same. The true marks the values as the VPN's; a restore replaces service
  // DNS that carries this mark and leaves other DNS alone.
  for (const char* domain : {"State:", "Setup:"}) {
    ScutilDirect(SetDnsLines(domain + kServiceKey, "10.8.0.1", "vpn.example", true));
  }
}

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
    // Taken ahead of the earlier backup and copy below, so it holds the service's own DNS in every
    // case, not the VPN's.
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
    // Where there was no Setup DNS, before.setup is the "No such key" text, so this also checks
    // that the restore removed the Setup key the copy had made.
    EXPECT_EQ(serviceDns(), before);
    // A restore leaves the saved State key in place, which is how a later connection comes to meet
    // restore keys from an earlier one.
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
  // The lookup of the primary service and the show of the saved State key; finding nothing saved,
  // the restore stops there, before the flush.
  EXPECT_EQ(ScutilRuns().size(), 2u);
  EXPECT_EQ(serviceDns(), before);
  EXPECT_THAT(CallsOf("killall"), IsEmpty());
}

TEST_F(DnsTest, RestoreWithNothingMarkedCopiesNothingAndStillFlushes) {
  ASSERT_EQ(BackupScutilDns(), nullptr);
  // Replaces the service's State DNS after the backup with values that lack the VPN's mark, as if
  // the network had changed in the meantime.
  ScutilDirect(SetDnsLines("State:" + kServiceKey, "192.168.1.53", "home.lan", false));
  const ServiceDns before = serviceDns();
  RecordScutilRuns();
  EXPECT_EQ(RestoreScutilDns(), nullptr);
  // The shows are of the saved State, the service's State and the service's Setup key. With
  // neither service key marked, both copies drop out, and so does the show of the saved Setup key.
  EXPECT_EQ(ScutilRuns().size(), 4u);  // the lookup and three shows
  EXPECT_EQ(serviceDns(), before);
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));
}

TEST_F(DnsTest, CopyOfTheVpnDnsIsOneRunAndFlushes) {
  ScutilDirect(SetDnsLines("State:" + kVpnKey, "10.8.0.1", "vpn.example", true));
  RecordScutilRuns();
  EXPECT_EQ(CopyScutilDns(kVpnKey), nullptr);
  // The first run finds the primary service's id. The get and both sets must share the second run,
  // because scutil keeps the fetched dictionary only for the length of its session.
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nshow State:/Network/Global/IPv4\nquit\n",
                                        "open\nget State:" + kVpnKey + "\nset State:" + kServiceKey +
                                            "\nset Setup:" + kServiceKey + "\nquit\n"));
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));
  // the system follows the primary service's DNS
  EXPECT_THAT(show("State:/Network/Global/DNS"), HasSubstr("10.8.0.1"));
}

// Every step of a full backup and a full restore, one tool run each.
TEST_F(DnsTest, BackupAndRestoreSendTheseCommandTexts) {
  const std::string state = "State:" + kServiceKey, setup = "Setup:" + kServiceKey;
  const std::string savedState = "State:" + kRestoreKey, savedSetup = "Setup:" + kRestoreKey;
  const std::string lookup = runText({"show State:/Network/Global/IPv4"});
  // These are the runs common to both cases of an operation; the last one depends on whether there
  // is Setup DNS to copy. Without it the target key is removed, so that no old value stays behind.
  const std::vector<std::string> backup = {lookup, runText({"show " + state}),
                                           runText({"get " + state, "set " + savedState}), runText({"show " + setup})};
  const std::vector<std::string> restore = {lookup,
                                            runText({"show " + savedState}),
                                            runText({"show " + state}),
                                            runText({"get " + savedState, "set " + state}),
                                            runText({"show " + setup}),
                                            runText({"show " + savedSetup})};
  // Takes the list by value, so backup and restore stay unchanged and can each serve two cases.
  auto then = [](std::vector<std::string> runs, const std::string& last) {
    runs.push_back(last);
    return runs;
  };
  struct Case {
    const char* name;
    std::function<void(bool)> ready;
    std::function<Err()> run;
    bool setupDns;
    std::vector<std::string> runs;
  } cases[] = {
      {"backup", readyForBackup, BackupScutilDns, true, then(backup, runText({"get " + setup, "set " + savedSetup}))},
      {"backup without setup DNS", readyForBackup, BackupScutilDns, false,
       then(backup, runText({"remove " + savedSetup}))},
      {"restore", readyForRestore, RestoreScutilDns, true,
       then(restore, runText({"get " + savedSetup, "set " + setup}))},
      {"restore without setup DNS", readyForRestore, RestoreScutilDns, false,
       then(restore, runText({"remove " + setup}))},
  };
  RecordScutilRuns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.ready(c.setupDns);
    // Drops the runs of the previous case, as the recording goes on through the whole loop.
    ClearScutilRuns();
    EXPECT_EQ(c.run(), nullptr);
    EXPECT_EQ(ScutilRuns(), c.runs);
  }
}

// A step that fails ends the operation with its error: what the steps before
// it did stays, and nothing is flushed.
TEST_F(DnsTest, FailingStepReturnsAtOnceAndKeepsTheStepsBeforeIt) {
  // These functions apply to the expected keys what the steps before the failure have done. For a
  // backup failing at run 4, the State copy of run 3 is complete, so the saved State key equals
  // the service's.
  auto savedState = [](DnsKeys& keys) { keys.stateRestore = keys.stateService; };
  auto restoredState = [](DnsKeys& keys) { keys.stateService = keys.stateRestore; };
  struct Case {
    const char* name;
    std::function<void(bool)> ready;
    std::function<Err()> run;
    // Counted from 1 in the order that BackupAndRestoreSendTheseCommandTexts lists. A restore
    // makes its State copy in run 4, shows the two Setup keys in runs 5 and 6 and makes the Setup
    // copy in run 7.
    int failingRun;
    std::function<void(DnsKeys&)> done;
  } cases[] = {
      {"backup at the Setup show", readyForBackup, BackupScutilDns, 4, savedState},
      {"backup at the Setup copy", readyForBackup, BackupScutilDns, 5, savedState},
      {"restore at the State copy", readyForRestore, RestoreScutilDns, 4, [](DnsKeys&) {}},
      {"restore at the Setup show", readyForRestore, RestoreScutilDns, 5, restoredState},
      {"restore at the Setup copy", readyForRestore, RestoreScutilDns, 7, restoredState},
  };
  RecordScutilRuns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup DNS is present in each case, so that the final run is a copy and not a removal.
    c.ready(true);
    DnsKeys expected = dnsKeys();
    c.done(expected);
    ClearScutilRuns();
    // Written after dnsKeys has read the store, so that those reads cannot take the failure meant
    // for the operation.
    WriteText(kStandinState + "scutil.fail", std::to_string(c.failingRun));

    Err err = c.run();
    testing_helpers::ExpectError<CommandError>(err, "utils: Failed to exec scutil");
    // The failing run is itself recorded, so an equal count shows that no run followed it. The
    // count is checked before the keys are read again, which could add runs.
    EXPECT_EQ(ScutilRuns().size(), static_cast<std::size_t>(c.failingRun));
    EXPECT_EQ(dnsKeys(), expected);
  }
  EXPECT_THAT(CallsOf("killall"), IsEmpty());
}

// Polls the call log until it holds `count` flushes; gives when each was seen.
std::vector<Clock::time_point> flushTimes(std::size_t count, Clock::time_point deadline) {
  // Clock is the steady clock here, so a fake clock does not affect the times. They are when a
  // poll saw the flush, slightly after it ran, and flushes found by the same poll get nearly equal
  // times. At the deadline the list may be shorter than count, so callers check its size.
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
  // The first flush runs on the calling thread and is already logged when ClearDNSCache returns;
  // the repeats run in the background.
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));

  auto seen = flushTimes(4, start + 15s);
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // The pause is one second, but a flush seen late shortens the gap to the next, hence 900 ms.
    // The upper bound leaves room for a busy machine.
    EXPECT_GE(seen[i] - seen[i - 1], 900ms) << "repeat " << i;
    EXPECT_LE(seen[i] - seen[i - 1], 3s) << "repeat " << i;
  }
  // Longer than the one-second interval, so a fifth flush would have been logged by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(CallsOf("killall"), std::vector<std::string>(4, kFlushCall));
}

// A background flush may take the fake clock just before the test's scope
// ends and pause through it afterwards.
TEST_F(DnsTest, FlushRepeatsOutliveTheFakeClockTheyStartedWith) {
  std::promise<void> paused;
  // Releases the background pause after the fake clock's scope has ended. The callback holds its
  // own copy of the shared future, so it can go on waiting then.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  {
    FakeClock fakeClock([&paused, released](std::size_t pauses) {
      // Reacts to the first pause alone: a second set_value on the same promise would throw.
      if (pauses != 1) return;
      paused.set_value();
      released.wait();
    });
    ClearDNSCache();
    // Makes sure that the flush thread is inside the fake clock's Pause before the scope ends;
    // without this wait it might find the real clock and the test would prove nothing.
    paused.get_future().wait();
  }
  release->set_value();
  // One flush at once and three repeats: the thread carries on after its fake clock has been
  // replaced.
  EXPECT_EQ(flushTimes(4, Clock::now() + 15s).size(), 4u);
}

// The shutdown does not wait out the repeats, and none runs after it.
TEST_F(DnsTest, EndingTheFlushesCutsTheirPausesShort) {
  ClearDNSCache();
  const auto start = Clock::now();
  // Sets the interrupt and joins the flush thread. ClearDNSCache does not reset the interrupt, so
  // on the system clock a later call in the same process would flush once, without repeats.
  EndDNSCacheFlushes();
  EXPECT_LT(Clock::now() - start, 500ms);
  // Waits past the moment when the first repeat would have come, one second after the call.
  std::this_thread::sleep_for(1500ms);
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlushCall));
}

TEST(RunGuardedDeathTest, EscapingFailureIsLoggedAndEndsTheProcessWithStatusTwo) {
  // The threadsafe style runs the test binary anew for the child process, so threads already
  // running here cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunGuarded("utils: Panic", [] { throw errortypes::Panic("no randomness"); }),
              ::testing::ExitedWithCode(2), "utils: Panic .*panic=.*no randomness.*stack=.*panic: no randomness");
}

// Kept out of line so that the function has a stack frame of its own, whose name the test below
// looks for.
[[gnu::noinline]] void raiseWithItsStack() {
  throw errortypes::Panic(errortypes::New<errortypes::StackError>("no randomness"));
}

// The stack logged is where the failure was made, not the guard's own.
TEST(RunGuardedDeathTest, FailureCarryingAStackIsLoggedWithIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The [^"]* keeps the match inside the quoted stack field, so the function's name elsewhere in
  // the output does not count.
  EXPECT_EXIT(RunGuarded("watch: Panic", raiseWithItsStack), ::testing::ExitedWithCode(2),
              "watch: Panic .*stack=\"[^\"]*raiseWithItsStack");
}

}  // namespace
}  // namespace quorin::utils
