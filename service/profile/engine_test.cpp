// The connection engine against a scripted OpenVPN, on the fake clock: the
// timing rules run at once, the processes for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <semaphore>
#include <sstream>
#include <thread>

#include "service/profile/engine_testing.h"
#include "service/utils/tool_testing.h"

namespace quorin::profile {
namespace {

using namespace engine_testing;
using testing_helpers::Events;
using testing_helpers::LogRecorder;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// What the scripted OpenVPN noted, one line each.
const std::string kNotes = "/tmp/fake-openvpn.notes";
// The shell's printf repeats its format for each argument, so every argument gets a line of its
// own and one with spaces would stay recognisable.
const std::string kNoteArgs = "printf '%s\\n' \"$@\" >>" + kNotes + "\n";
const std::string kNoteStart = "echo started >>" + kNotes + "\n";

std::vector<std::string> Notes() {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(kNotes));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts pauses of exactly this length. The tests tell the engine's timers apart by their lengths,
// so two timers of equal length could not be distinguished here.
int CountOf(const std::vector<std::chrono::nanoseconds>& slept, std::chrono::nanoseconds d) {
  return static_cast<int>(std::count(slept.begin(), slept.end(), d));
}

struct CommandLineCase {
  const char* name;
  std::string username, password;
  // True only with both a user name and a password; a user name alone must not add the option.
  bool withAuth;
};

class CommandLine : public EngineTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLine, NamesTheRunsFilesAndDeletesThemAfterwards) {
  EngineClock clock;
  InstallFakeOpenvpn(kNoteArgs + kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  p->Username = GetParam().username;
  p->Password = GetParam().password;
  ASSERT_EQ(p->Start(false), nullptr);
  const std::string dir = "/tmp/quorin/";
  // 19 arguments, in the order in which they must appear; credentials add two more at the end.
  std::vector<std::string> want = {"--config",  dir + "p1",          "--client",        "--verb",          "2",
                                   "--script-security", "2",         "--up",            dir + "p1-up.sh",
                                   "--down",    dir + "p1-down.sh",  "--route-pre-down", dir + "p1-block.sh",
                                   "--tls-verify", dir + "p1-block.sh", "--ipchange",   dir + "p1-block.sh",
                                   "--route-up", dir + "p1-block.sh"};
  if (GetParam().withAuth) want.insert(want.end(), {"--auth-user-pass", dir + "p1.auth"});
  // Waits for at least the expected number of lines; the full comparison afterwards also catches a
  // surplus argument.
  ASSERT_TRUE(Eventually([&] { return Notes().size() >= want.size(); }));
  EXPECT_EQ(Notes(), want);
  // Taken during the run, so the same paths are checked for existence now and for removal after
  // the stop.
  std::vector<std::string> files = TestAccess::Files(*p);
  for (const std::string& f : files) EXPECT_TRUE(Exists(f)) << f;

  StopAndWait(p);
  for (const std::string& f : files) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
  EXPECT_EQ(GetProfile("p1"), p) << "a plain stop keeps the entry";
  EXPECT_FALSE(TestAccess::Pending("p1"));
}

INSTANTIATE_TEST_SUITE_P(Credentials, CommandLine,
                         ::testing::Values(CommandLineCase{"none", "", "", false},
                                           CommandLineCase{"userOnly", "dXNlcg==", "", false},
                                           CommandLineCase{"userAndPassword", "dXNlcg==", "cGFzcw==", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, ExitAtOnceIsParsedWholeThenRemovedAndCleanedUp) {
  EngineClock clock;
  // The script prints a normal line, one of 10000 characters, an empty one and a last one without
  // a line feed, and then ends at once.
  InstallFakeOpenvpn("echo 'link remote: [AF_INET]203.0.113.5:1194'\n"
                     "printf '%10000s\\n' '' | tr ' ' x\n"
                     "echo; echo 'last line without end' | tr -d '\\n'\n");
  auto logs = LogRecorder::Install();
  ProfilePtr p = SplitProfile("p1");
  Events events;
  ASSERT_EQ(p->Start(false), nullptr);
  // Waits for the log line of the clean-up, so every entry examined below has been recorded by
  // then.
  ASSERT_TRUE(Eventually([&] { return !logs->With("profile: Disconnected").empty(); }));

  std::vector<std::size_t> lengths;
  // If the exit is never logged, exitAt stays 0 and the comparison below fails, as it should.
  std::size_t lastLine = 0, exitAt = 0;
  auto entries = logs->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].message == "New Line received:") {
      lengths.push_back(entries[i].fields["line"].size());
      lastLine = i;
    }
    if (entries[i].message == "profile: Unexpected profile exit") exitAt = i;
  }
  // The long line arrives in pieces of at most 4096 characters: 4096 + 4096 + 1808 = 10000. The
  // empty line yields no entry, and the unfinished last one is delivered with its 21 characters
  // when the output ends.
  EXPECT_THAT(lengths, ElementsAre(38, 4096, 4096, 1808, 21));
  EXPECT_GT(exitAt, lastLine) << "every line is parsed before the end is dealt with";
  // An exit nobody asked for removes the entry, unlike a plain stop.
  EXPECT_EQ(GetProfile("p1"), nullptr);
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
  for (const std::string& f : TestAccess::Files(*p)) EXPECT_FALSE(Exists(f)) << f;
  event::EventPtr ev = events.NextOf("update");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Data["status"], "connecting");
}

TEST_F(EngineTest, AuthFailurePrintedJustBeforeTheExitIsNotLost) {
  EngineClock clock;
  // The process is gone right after the line is written, so the output has to be read to its end
  // before the exit is judged.
  InstallFakeOpenvpn("echo 'AUTH: Received control message: AUTH_FAILED'\nexit 1\n");
  auto logs = LogRecorder::Install();
  ProfilePtr p = SplitProfile("p1");
  Events events;
  ASSERT_EQ(p->Start(false), nullptr);
  EXPECT_NE(events.NextOf("auth_error"), nullptr);
  p->Wait();
  // The authentication failure already marks the run as stopping, so the exit that follows counts
  // as expected.
  EXPECT_TRUE(logs->With("profile: Unexpected profile exit").empty());
  EXPECT_EQ(GetProfile("p1"), p) << "an expected end keeps the entry";
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
}

struct InterruptCase {
  const char* name;
  std::string script;
  // Whether only the kill can end the script; it then leaves no "clean end" among its notes.
  bool killed;
};

class Interrupt : public EngineTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupt, KillFiveSecondsLaterOnlyForAProcessStillRunning) {
  ProfilePtr p = SplitProfile("p1");
  const bool killed = GetParam().killed;
  // The kill timer's 5 s end only once a process that ends on SIGINT had
  // the time to.
  EngineClock clock([p, killed](std::chrono::nanoseconds d) {
    // Runs inside the engine's pause. On the fake clock the 5 s would pass at once and the kill
    // would hit a process still handling SIGINT, so the pause is held until that process is gone.
    if (d == 5s && !killed) {
      EXPECT_TRUE(Eventually([p] { return !TestAccess::Launched(*p); }));
    }
  });
  InstallFakeOpenvpn(GetParam().script);
  ASSERT_EQ(p->Start(false), nullptr);
  // Both scripts set their trap before they write the first note. Stopping earlier could deliver
  // SIGINT while the shell still reacts to it in the default way.
  ASSERT_TRUE(Eventually([] { return Exists(kNotes); }));
  StopAndWait(p);
  // The timer is started in both cases; what differs is whether it still finds a process to kill.
  EXPECT_EQ(CountOf(clock.Slept(), 5s), 1);
  auto notes = Notes();
  EXPECT_EQ(std::find(notes.begin(), notes.end(), "clean end") == notes.end(), GetParam().killed);
}

// An ignored signal stays ignored across exec, so the first script's sleep survives SIGINT. The
// second waits for a background sleep, because a shell runs its trap only after a foreground
// command has ended. That sleep writes to /dev/null so as not to hold the output pipe open, and
// the trap ends it before the delayed "clean end".
INSTANTIATE_TEST_SUITE_P(
    Scripts, Interrupt,
    ::testing::Values(InterruptCase{"ignoresSigint", "trap '' INT\n" + kNoteStart + "exec sleep 1000\n", true},
                      InterruptCase{"endsOnSigint",
                                    "trap 'kill $sleeper; sleep 0.2; echo clean end >>" + kNotes + "; exit 0' INT\n" +
                                        kNoteStart + "sleep 1000 >/dev/null 2>&1 & sleeper=$!\nwait $sleeper\n",
                                    false}),
    [](const auto& info) { return info.param.name; });

// How long the process has run when the stop arrives, and the pause expected before the interrupt.
struct MinRunCase {
  std::chrono::milliseconds age;
  std::chrono::seconds pause;  // 0: none
};

class MinRun : public EngineTest, public ::testing::WithParamInterface<MinRunCase> {};

TEST_P(MinRun, InterruptComesBetweenEightAndNineSecondsAfterTheStart) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  ASSERT_EQ(p->Start(false), nullptr);
  // The start's own update has already taken 100 ms.
  clock.Advance(GetParam().age - 100ms);
  // Created after the start, so the first update it sees is the one from the stop and not
  // "connecting".
  Events events;
  StopAndWait(p);
  event::EventPtr ev = events.NextOf("update");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Data["status"], "disconnecting");
  auto slept = clock.Slept();
  // 5 s is left out because the kill timer of each stop uses that length and would be counted as
  // well.
  for (std::chrono::seconds s : {1s, 2s, 3s, 4s, 6s, 7s, 8s}) {
    EXPECT_EQ(CountOf(slept, s), s == GetParam().pause ? 1 : 0) << s.count();
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, MinRun,
                         ::testing::Values(MinRunCase{2500ms, 6s}, MinRunCase{7850ms, 1s}, MinRunCase{12s, 0s}),
                         [](const auto& info) { return "after" + std::to_string(info.param.age.count()) + "ms"; });

TEST_F(EngineTest, RemovingStopRemovesOnEveryPathButNeverANewerRun) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr old = SplitProfile("p1");
  ASSERT_EQ(old->Start(false), nullptr);
  // A plain stop leaves the ended record registered, which lets the next start of the same id
  // replace it.
  StopAndWait(old);
  ASSERT_EQ(GetProfile("p1"), old);

  ProfilePtr next = SplitProfile("p1");
  ASSERT_EQ(next->Start(false), nullptr);
  ASSERT_EQ(GetProfile("p1"), next);
  Events events;
  // The id now belongs to another record, so removal has to compare the record itself and not just
  // the id.
  EXPECT_EQ(old->Stop(true), nullptr);
  EXPECT_EQ(GetProfile("p1"), next) << "a stale record removes nothing";
  EXPECT_TRUE(events.Quiet()) << "an ended run publishes nothing";

  StopAndWait(next);
  // Nothing is running any more, yet the request to remove must still be carried out.
  EXPECT_EQ(next->Stop(true), nullptr);
  EXPECT_EQ(GetProfile("p1"), nullptr) << "the ended run is removed all the same";
}

TEST_F(EngineTest, StopBeforeTheLaunchPreventsIt) {
  ProfilePtr p = SplitProfile("p1");
  // Shared with the clock's callback, which may be entered from several threads and again during
  // the stop itself.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The start's first pause is its "connecting" update, before the launch.
  EngineClock clock([p, stopped](std::chrono::nanoseconds) {
    // The exchange stands last, so the flag is set only when the other conditions hold, and just
    // one caller gets to stop the run.
    if (!TestAccess::Launched(*p) && TestAccess::Status(*p) == "connecting" && !stopped->exchange(true)) {
      EXPECT_EQ(p->Stop(true), nullptr);
    }
  });
  InstallFakeOpenvpn(kNoteStart + kUntilInterrupt);
  Events events;
  // A start overtaken by a stop is no error: it returns null although nothing was launched.
  EXPECT_EQ(p->Start(false), nullptr);
  p->Wait();
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(Exists(kNotes)) << "OpenVPN never ran";
  EXPECT_EQ(GetProfile("p1"), nullptr);
  for (const std::string& f : TestAccess::Files(*p)) EXPECT_FALSE(Exists(f)) << f;
  // Collects events for another 200 ms; a run that never launched must not announce
  // "disconnecting".
  for (const event::EventPtr& ev : events.All(200ms)) {
    if (ev->Type == "update") {
      EXPECT_NE(ev->Data["status"], "disconnecting");
    }
  }
}

TEST_F(EngineTest, StopWorksWhileOpenvpnRetriesAfterAnAuthFailure) {
  EngineClock clock;
  // The process reports the failure but keeps running until it is interrupted, as if it were
  // trying again.
  InstallFakeOpenvpn("echo AUTH_FAILED\n" + kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  Events events;
  ASSERT_EQ(p->Start(false), nullptr);
  ASSERT_NE(events.NextOf("auth_error"), nullptr);
  // The failure has set the stopping mark already. A stop that returned early because of it would
  // leave the process running.
  EXPECT_TRUE(TestAccess::Stopping(*p));
  EXPECT_EQ(p->Stop(false), nullptr);
  event::EventPtr ev = events.NextOf("update");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Data["status"], "disconnecting");
  p->Wait();
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
}

TEST_F(EngineTest, NoSecondRunOfAnIdUntilTheFirstIsCleanedUp) {
  // Static, so the callback reaches it without a capture and it outlives any thread that pauses
  // late.
  static std::binary_semaphore release(0);
  auto held = std::make_shared<std::atomic<bool>>(false);
  ProfilePtr first = SplitProfile("p1");
  // Holds the first run's status cleaner in its 1 s pause, after the
  // unexpected exit has removed the entry.
  EngineClock clock([first, held](std::chrono::nanoseconds) {
    // Together the conditions single out the moment wanted: the status is still "connecting", the
    // process has ended and the entry is gone. The exchange makes sure that the semaphore is
    // acquired once, so later pauses do not block.
    if (TestAccess::Status(*first) == "connecting" && !TestAccess::Launched(*first) && GetProfile("p1") == nullptr &&
        !held->exchange(true)) {
      release.acquire();
    }
  });
  InstallFakeOpenvpn(kNoteStart);
  ASSERT_EQ(first->Start(false), nullptr);
  ASSERT_TRUE(Eventually([&] { return held->load(); }));
  EXPECT_TRUE(TestAccess::Pending("p1"));

  ProfilePtr second = SplitProfile("p1");
  // The refusal is silent: Start returns null, and only the missing entry shows that nothing was
  // begun.
  EXPECT_EQ(second->Start(false), nullptr);
  EXPECT_EQ(GetProfile("p1"), nullptr) << "refused while the first run cleans up";
  release.release();
  first->Wait();
  ASSERT_EQ(second->Start(false), nullptr);
  second->Wait();
  // Exactly two starts, the first run and the second attempt after the clean-up; the refused one
  // never reached the process.
  EXPECT_EQ(Notes(), (std::vector<std::string>{"started", "started"}));
}

TEST_F(EngineTest, OfTwoFullTunnelsStartedAtOnceExactlyOneRuns) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr a = SplitProfile("a"), b = SplitProfile("b"), split = SplitProfile("c");
  a->SplitTunnel = b->SplitTunnel = false;
  Events events;
  // Lets both threads go at the same moment, so that the check for another full tunnel and the
  // registration really compete.
  std::latch go(2);
  std::jthread ta([&] {
    go.arrive_and_wait();
    EXPECT_EQ(a->Start(false), nullptr);
  });
  std::jthread tb([&] {
    go.arrive_and_wait();
    EXPECT_EQ(b->Start(false), nullptr);
  });
  // Both starts must have returned before the launch states are compared; otherwise neither might
  // be running yet.
  ta.join();
  tb.join();
  // Being unequal means that one runs and the other does not, whichever won.
  EXPECT_NE(TestAccess::Launched(*a), TestAccess::Launched(*b));
  event::EventPtr refused = events.NextOf("splittunnel_error");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Data["status"], "connecting");
  ASSERT_EQ(split->Start(false), nullptr);
  EXPECT_TRUE(TestAccess::Launched(*split)) << "a split tunnel runs beside a full one";
  for (const ProfilePtr& p : {a, b, split}) StopAndWait(p);
  // The refused profile is counted as well: neither the refusal nor a plain stop removes an entry.
  EXPECT_EQ(GetProfiles().size(), 3u);
}

TEST_F(EngineTest, MissingProgramFailsTheStartAndCleansUp) {
  EngineClock clock;
  ::unlink(kOpenvpnPath.c_str());
  ProfilePtr p = SplitProfile("p1");
  // With both credentials set the auth file is written too, which brings the files to the five
  // expected below: configuration, three scripts and auth file.
  p->Username = "dXNlcg==";
  p->Password = "cGFzcw==";
  Err err = p->Start(false);
  ASSERT_NE(err, nullptr);
  // Checks the kind of the error as well as its text, since callers can tell errors apart by type.
  EXPECT_NE(dynamic_cast<const ExecError*>(err.get()), nullptr);
  EXPECT_THAT(err->Text(), ::testing::StartsWith("profile: Failed to start openvpn\n"));
  p->Wait();
  EXPECT_EQ(CountOf(clock.Slept(), 1s), 1) << "a full second before \"disconnected\"";
  EXPECT_EQ(TestAccess::Files(*p).size(), 5u);
  for (const std::string& f : TestAccess::Files(*p)) EXPECT_FALSE(Exists(f)) << f;
  // A failed launch keeps the entry, unlike an unexpected exit of a process that did run.
  EXPECT_EQ(GetProfile("p1"), p);
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
}

struct WatchdogCase {
  const char* name;
  std::string script;
  // Decides what follows the timeout: a second run of the same record, or removal of the entry.
  bool reconnect;
};

class Watchdog : public EngineTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Watchdog, InterruptsAnUnconnectedRunAndRetriesOnce) {
  ProfilePtr p = SplitProfile("p1");
  p->Reconnect = GetParam().reconnect;
  auto logs = LogRecorder::Install();
  EngineClock clock({}, 1);  // the retried run's watchdog never fires
  InstallFakeOpenvpn(GetParam().script);
  Events events;
  ASSERT_EQ(p->Start(true), nullptr);
  event::EventPtr ev = events.NextOf("timeout_error");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Data["status"], "connecting");
  if (GetParam().reconnect) {
    // Two "Connecting" lines alone could be seen before the second process exists, so the launch
    // is awaited as well.
    ASSERT_TRUE(Eventually([&] { return TestAccess::Launched(*p) && logs->With("profile: Connecting").size() == 2; }));
    EXPECT_EQ(logs->With("profile: Retrying to connect").size(), 1u);
    EXPECT_EQ(logs->With("profile: Connecting").size(), 2u);
    EXPECT_EQ(GetProfile("p1"), p) << "the retry registers the same record again";
    StopAndWait(p);
  } else {
    p->Wait();
    EXPECT_EQ(GetProfile("p1"), nullptr);
    EXPECT_TRUE(logs->With("profile: Retrying to connect").empty());
  }
  // The interrupt by the watchdog is treated as an unexpected exit. The second run, ended by an
  // ordinary stop, adds no further one.
  EXPECT_EQ(logs->With("profile: Unexpected profile exit").size(), 1u);
  // 3 s here against 5 s after a stop, so the stop of the retried run does not disturb the count.
  EXPECT_EQ(CountOf(clock.Slept(), 3s), 1) << "the watchdog's kill timer";
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Watchdog,
    ::testing::Values(WatchdogCase{"retry", kUntilInterrupt, true},
                      WatchdogCase{"ignoresSigint", "trap '' INT\nexec sleep 1000\n", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, OutputHeldOpenByADescendantDelaysTheCleanUpBoundedly) {
  EngineClock clock;
  // The script ends at once, but its background loop ignores SIGINT, inherits the output pipe and
  // keeps filling it. The end of the output never comes by itself, so waiting for it without a
  // bound would block the clean-up.
  InstallFakeOpenvpn("(trap '' INT; while :; do echo flood; done) &\nexit 0\n");
  ProfilePtr p = SplitProfile("p1");
  // Real time on purpose: the fake clock would not show a clean-up that hangs.
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(p->Start(false), nullptr);
  ASSERT_TRUE(Eventually([&] { return GetProfile("p1") == nullptr; }, 30s));
  p->Wait();
  // about 2 s, and the consumer's work on what the pipe still held
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(EngineTest, WaitWakesEveryWaiterOnceTheRunIsCleanedUp) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  p->Wait();  // not running: at once
  ASSERT_EQ(p->Start(false), nullptr);
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] {
      p->Wait();
      EXPECT_EQ(TestAccess::Status(*p), "disconnected");
      ++woken;
    });
  // It does not matter whether the waiters are already blocked by now; those that come late must
  // return as well.
  EXPECT_EQ(p->Stop(false), nullptr);
  // Destroying a jthread joins it, so both waiters have finished before the counter is read.
  waiters.clear();
  EXPECT_EQ(woken, 2);
  p->Wait();
}

// Holds the cleaner in its last log line for a while.
class SlowDisconnectedLine final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::Info}; }
  void Fire(const log::Entry& e) override {
    if (e.message != "profile: Disconnected") return;
    // The flag is set only after the delay. A Wait that returned before the cleaner had finished
    // its last line would find it still false.
    std::this_thread::sleep_for(200ms);
    logged = true;
  }
  // Atomic because the hook may fire on another thread than the one that reads it.
  std::atomic<bool> logged = false;
};

TEST_F(EngineTest, WaitReturnsOnlyAfterTheCleanUpsLastStep) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  auto line = std::make_shared<SlowDisconnectedLine>();
  log::Std().AddHook(line);
  ProfilePtr p = SplitProfile("p1");
  ASSERT_EQ(p->Start(false), nullptr);
  EXPECT_EQ(p->Stop(false), nullptr);
  p->Wait();
  EXPECT_TRUE(line->logged);
}

TEST_F(EngineTest, StoreKeysClearedWhenTheLastProfileLeaves) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr a = SplitProfile("a"), b = SplitProfile("b");
  ASSERT_EQ(a->Start(false), nullptr);
  ASSERT_EQ(b->Start(false), nullptr);
  command::Cmd scutil("/usr/sbin/scutil", {});
  scutil.Stdin = command::Stream::Pipe;
  // Writes the key by hand, as the scripted OpenVPN does not set any DNS, so there is something to
  // be cleared.
  ASSERT_EQ(command::Run(scutil, "open\nd.init\nd.add Quorin true\nset State:/Network/Quorin/DNS\nquit\n").second,
            nullptr);
  auto key = [] { return utils::GetScutilKey("State", "/Network/Quorin/DNS").first; };
  ASSERT_THAT(key(), ::testing::HasSubstr("Quorin : true"));

  EXPECT_EQ(a->Stop(true), nullptr);
  a->Wait();
  // The keys are shared by all profiles, so clearing them with the first one to leave would take
  // them from b.
  EXPECT_THAT(key(), ::testing::HasSubstr("Quorin : true")) << "b is still registered";
  EXPECT_EQ(b->Stop(true), nullptr);
  b->Wait();
  EXPECT_THAT(key(), ::testing::HasSubstr("No such key"));
}

TEST_F(EngineTest, NoStartRegistersWhileTheLastCleanUpClearsTheStoreKeys) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr a = SplitProfile("a"), b = SplitProfile("b");
  ASSERT_EQ(a->Start(false), nullptr);
  const std::string hang = "/tmp/scutil.hang", entered = "/tmp/scutil.hang-entered";
  utils::tool_testing::HangScutilListings(hang, entered);
  // While this file exists the listing hangs, which holds the clean-up in the middle of the
  // clearing until the file is unlinked.
  WriteText(hang, "");
  EXPECT_EQ(a->Stop(true), nullptr);
  ASSERT_TRUE(Eventually([&] { return Exists(entered); }));
  // On a thread of its own, because this start is meant to block until the clearing is over.
  std::jthread start([&] { EXPECT_EQ(b->Start(false), nullptr); });
  // Expects the wait to run out: within 300 ms the new profile must not show up.
  EXPECT_FALSE(Eventually([] { return GetProfile("b") != nullptr; }, 300ms)) << "registered before the clearing";
  // That this call returns at all shows that the registry is not locked while the tool hangs.
  EXPECT_EQ(GetProfiles().size(), 0u) << "the registry is free meanwhile";
  ::unlink(hang.c_str());
  start.join();
  EXPECT_EQ(GetProfile("b"), b);
  StopAndWait(b);
}

// Two start requests of one id at once: the second must not wait for the
// first one's run to end.
TEST_F(EngineTest, WaitCleanUpReturnsAtOnceWhileTheRunGoesOn) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  ASSERT_EQ(p->Start(false), nullptr);
  std::atomic<bool> returned = false;
  std::jthread waiter([&] {
    WaitCleanUp("p1");
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, 2s));
  // Comes after the check, so even a waiter that wrongly waited for the run would be let go here
  // and the test could still end.
  StopAndWait(p);
}

TEST_F(EngineTest, FailingStoreToolIsLoggedAndTheCleanUpGoesOn) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  ProfilePtr p = SplitProfile("p1");
  ASSERT_EQ(p->Start(false), nullptr);
  auto logs = LogRecorder::Install();
  // Created after the start, so only the tool's runs during the clean-up fail.
  WriteText("/var/lib/quorin-standins/scutil.fail", "");  // every run fails
  EXPECT_EQ(p->Stop(true), nullptr);
  p->Wait();
  // Each failing step is logged once, and the steps after it still happen: the status changes and
  // the files are deleted.
  EXPECT_EQ(logs->With("profile: Failed to restore DNS").size(), 1u);
  EXPECT_EQ(logs->With("profile: Failed to clear scutil keys").size(), 1u);
  EXPECT_EQ(TestAccess::Status(*p), "disconnected");
  for (const std::string& f : TestAccess::Files(*p)) EXPECT_FALSE(Exists(f)) << f;
}

TEST_F(EngineTest, ManyCyclesOfSeveralProfilesLeaveNothingBehind) {
  EngineClock clock;
  InstallFakeOpenvpn(kUntilInterrupt);
  // The iterator's own descriptor is part of the count, but equally so before and after, so it
  // cancels out.
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto fdsBefore = openFds();
  for (int cycle = 0; cycle < 50; ++cycle) {
    std::vector<ProfilePtr> profiles = {SplitProfile("a"), SplitProfile("b"), SplitProfile("c")};
    // Declared after the profiles and therefore destroyed first, which joins the threads; a cycle
    // is over before the next one reuses the ids.
    std::vector<std::jthread> runs;
    // Captures the pointer by value, since each thread needs its own reference to the record.
    for (const ProfilePtr& p : profiles) runs.emplace_back([p] {
        ASSERT_EQ(p->Start(false), nullptr);
        EXPECT_EQ(p->Stop(true), nullptr);
        p->Wait();
      });
  }
  EXPECT_TRUE(GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty("/tmp/quorin"));
  // Polled, because descriptors may be closed by threads that finish shortly after Wait has
  // returned.
  EXPECT_TRUE(Eventually([&] { return openFds() == fdsBefore; }, 5s)) << openFds() << " vs " << fdsBefore;
  // An ended process that nobody has waited for would still be listed as a child, so this covers
  // reaping too.
  EXPECT_TRUE(Eventually([] { return engine_testing::ChildrenOf(::getpid()).empty(); }));
}

}  // namespace
}  // namespace quorin::profile
