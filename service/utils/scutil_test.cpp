/*
 * Checks the scutil calls both by what they return and by the exact text of the tool sessions they
 * start. The fixture turns on a record of those sessions, and tests compare it with whole session
 * texts, so a changed command, order or number of runs fails them. ScutilDirect reaches the same
 * store without entering the record, which lets a test plant keys beforehand and look at them
 * afterwards. Where many keys or an odd one are needed, the store's JSON file is edited instead.
 * The retry tests use a fake clock that notes each pause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "service/utils/tool_testing.h"
#include "service/utils/utils.h"
#include "standins/scutil.h"

namespace quorin::utils {
namespace {
using namespace tool_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kServiceId(standins::scutil::DefaultServiceId);
// The whole input of one session. GetScutilService sends exactly this on each try, so the tests
// count its tries by counting copies of this text.
const std::string kShowGlobalIpv4 = "open\nshow State:/Network/Global/IPv4\nquit\n";

// One call of the layer, run with the record of tool runs emptied first.
struct Case {
  std::string name;
  std::function<Err()> run;
};

Err runAfresh(const Case& c) {
  ClearScutilRuns();
  return c.run();
}

// A null error gives a null cast and so false: a call that wrongly succeeds fails this check too.
bool isCommandError(const Err& err) { return dynamic_cast<const CommandError*>(err.get()) != nullptr; }

class ScutilTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    RecordScutilRuns();
  }
};

TEST_F(ScutilTest, ShowsOneKeyTrimmedAndAMissingOneAsNoSuchKey) {
  auto [shown, err] = GetScutilKey("State", "/Network/Global/IPv4");
  EXPECT_EQ(err, nullptr);
  EXPECT_THAT(shown, StartsWith("<dictionary> {\n"));
  EXPECT_THAT(shown, HasSubstr("  PrimaryService : " + kServiceId + "\n"));
  // The closing brace as last character shows that the line break ending the tool's output was cut
  // off.
  EXPECT_EQ(shown.back(), '}');

  auto [missing, missingErr] = GetScutilKey("Setup", "/Network/Quorin/Nothing");
  // A missing key is no error: the tool's answer comes back as the value, so a caller has to look
  // at the text to tell the two apart.
  EXPECT_EQ(missingErr, nullptr);
  EXPECT_EQ(missing, "No such key");
  EXPECT_THAT(ScutilRuns(), ElementsAre(kShowGlobalIpv4, "open\nshow Setup:/Network/Quorin/Nothing\nquit\n"));
}

// A line break in any key or value would add a command of its own to the
// session: the call fails before the tool runs.
TEST_F(ScutilTest, LineBreaksInKeysAndValuesAreRefusedBeforeAnyRun) {
  const std::string injected = "/Network/X\nremove State:/Network/Global/IPv4";
  // The cases cover line feed and carriage return, in the key, the domain, and either side of a
  // copy. Each puts "/Network/X" somewhere in its arguments, which is what the search through the
  // recorded runs looks for.
  const Case cases[] = {
      {"get key", [&] { return GetScutilKey("State", injected).second; }},
      {"get domain", [] { return GetScutilKey("State:/x\rremove State", "/Network/X").second; }},
      {"remove", [&] { return RemoveScutilKey("State", injected); }},
      {"copy source", [&] { return CopyScutilKey("State", injected, "/Network/Y"); }},
      {"copy destination", [] { return CopyScutilKey("State", "/Network/Y", "/Network/X\r"); }},
      {"dns source", [&] { return CopyScutilDns(injected); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err err = runAfresh(c);
    ASSERT_TRUE(isCommandError(err));
    EXPECT_EQ(errortypes::MessageOf(err), "utils: Failed to exec scutil");
    for (const std::string& run : ScutilRuns()) EXPECT_THAT(run, Not(HasSubstr("/Network/X"))) << run;
  }
  // The injected text asked for the removal of this very key, so its presence shows that the
  // command never reached the store.
  EXPECT_THAT(ScutilDirect({"show State:/Network/Global/IPv4"}), HasSubstr("PrimaryService"));
}

TEST_F(ScutilTest, CopiesAndRemovesOneKeyWithinItsDomain) {
  const std::string original = ScutilDirect({"show State:/Network/Global/IPv4"});
  EXPECT_EQ(CopyScutilKey("State", "/Network/Global/IPv4", "/Network/Copy"), nullptr);
  EXPECT_EQ(ScutilDirect({"show State:/Network/Copy"}), original);
  // The domain applies to the destination as well as the source, so a copy within State leaves
  // Setup as it was.
  EXPECT_THAT(ScutilDirect({"show Setup:/Network/Copy"}), HasSubstr("No such key"));

  EXPECT_EQ(RemoveScutilKey("State", "/Network/Copy"), nullptr);
  EXPECT_THAT(ScutilDirect({"show State:/Network/Copy"}), HasSubstr("No such key"));
  // The copy must be one session, because the value that "get" loads lives only until the session
  // ends and "set" writes that value. The ScutilDirect calls above do not show up here.
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nget State:/Network/Global/IPv4\nset State:/Network/Copy\nquit\n",
                                        "open\nremove State:/Network/Copy\nquit\n"));
}

TEST_F(ScutilTest, PrimaryServiceIsTakenFromTheGlobalIpv4Key) {
  FakeClock fakeClock;
  auto [id, err] = GetScutilService();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(id, kServiceId);
  EXPECT_THAT(ScutilRuns(), ElementsAre(kShowGlobalIpv4));
  EXPECT_THAT(fakeClock.Slept(), IsEmpty());
}

TEST_F(ScutilTest, PrimaryServiceThatAppearsLaterIsFoundByARetry) {
  ScutilDirect({"remove State:/Network/Global/IPv4"});
  FakeClock fakeClock([](std::size_t pauses) {
    // Runs during a pause and is told how many there have been. Tries one to five find nothing and
    // are each followed by a pause; the key appears in the fifth, so the sixth try finds it and
    // six runs are recorded.
    if (pauses == 5) ScutilDirect({"d.init", "d.add PrimaryService LATE-SERVICE", "set State:/Network/Global/IPv4"});
  });
  auto [id, err] = GetScutilService();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(id, "LATE-SERVICE");
  EXPECT_EQ(ScutilRuns().size(), 6u);
}

TEST_F(ScutilTest, MissingPrimaryServiceFailsAfterEightyTries) {
  ScutilDirect({"remove State:/Network/Global/IPv4"});
  FakeClock fakeClock;
  LogCapture logs;
  auto [id, err] = GetScutilService();
  EXPECT_EQ(id, "");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(dynamic_cast<const CommandError*>(err.get()), nullptr);
  EXPECT_EQ(errortypes::MessageOf(err), "utils: Failed to find primary service from scutil");
  // No cause is attached, since the tool itself ran well each time and merely had no such key.
  EXPECT_EQ(errortypes::CauseOf(err), nullptr);

  EXPECT_EQ(ScutilRuns(), std::vector<std::string>(80, kShowGlobalIpv4));
  // Pauses lie between tries, with none after the last: 80 tries make 79 pauses of 250 ms, 19.75
  // seconds in all.
  EXPECT_EQ(fakeClock.Slept(), std::vector<std::chrono::nanoseconds>(79, std::chrono::milliseconds(250)));
  auto entries = logs.Entries();
  // The failed tries are not logged one by one; a single entry at the end carries the tool's
  // answer.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].message, "utils: Failed to find primary service from scutil");
  EXPECT_EQ(entries[0].fields, (std::map<std::string, std::string>{{"output", "No such key"}}));
}

TEST_F(ScutilTest, ConnectionIdsComeFromTheListingInItsOrder) {
  auto [none, noneErr] = GetScutilConnIds();
  EXPECT_EQ(noneErr, nullptr);
  EXPECT_THAT(none, IsEmpty());

  const std::string first = "0cc175b9c0f1b6a831c399e269772661";
  const std::string second = "92eb5ffee6ae2fec3ad71c777531578f";
  // The second id is stored before the first, so the expected order can only come from the
  // listing. The DNS and Restore keys share the prefix but must not be taken for connections.
  for (const std::string& key : {"State:/Network/Quorin/Connection/" + second,
                                 "State:/Network/Quorin/Connection/" + first, std::string("State:/Network/Quorin/DNS"),
                                 "State:/Network/Quorin/Restore/" + kServiceId}) {
    ScutilDirect(SetDnsLines(key, "10.8.0.1", "vpn.example", true));
  }
  auto [ids, err] = GetScutilConnIds();
  EXPECT_EQ(err, nullptr);
  EXPECT_THAT(ids, ElementsAre(first, second));
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nlist\nquit\n", "open\nlist\nquit\n"));
}

TEST_F(ScutilTest, ClearingRemovesTheVpnKeysInOneRunAfterTheListing) {
  // Kept in the order of the listing, because the expected removal session is built from it and
  // compared as exact text.
  const std::vector<std::string> vpnKeys = {"State:/Network/Quorin/Connection/0cc175b9c0f1b6a831c399e269772661",
                                            "State:/Network/Quorin/Connection/92eb5ffee6ae2fec3ad71c777531578f",
                                            "State:/Network/Quorin/DNS"};
  // Restore keys stay even in the State domain, and nothing in Setup is touched, not even a key
  // whose path equals a removed one.
  const std::vector<std::string> keptKeys = {"State:/Network/Quorin/Restore/" + kServiceId,
                                             "Setup:/Network/Quorin/Restore/" + kServiceId,
                                             "Setup:/Network/Quorin/DNS"};
  for (const auto* keys : {&vpnKeys, &keptKeys}) {
    for (const std::string& key : *keys) ScutilDirect(SetDnsLines(key, "10.8.0.1", "vpn.example", true));
  }
  const std::string before = ScutilDirect({"list"});

  EXPECT_EQ(ClearScutilKeys(), nullptr);
  std::string removals = "open\n";
  for (const std::string& key : vpnKeys) removals += "remove " + key + "\n";
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nlist\nquit\n", removals + "quit\n"));
  const std::string after = ScutilDirect({"list"});
  // The added line break ties the match to the end of a key, so a longer key with the same
  // beginning does not count.
  for (const std::string& key : vpnKeys) EXPECT_THAT(after, Not(HasSubstr(key + "\n")));
  for (const std::string& key : keptKeys) EXPECT_THAT(after, HasSubstr(key + "\n"));
  EXPECT_THAT(after, HasSubstr("State:/Network/Global/IPv4\n"));

  ClearScutilRuns();
  EXPECT_EQ(ClearScutilKeys(), nullptr);
  // With nothing left to remove, clearing ends after the listing and starts no empty removal
  // session.
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nlist\nquit\n"));
  EXPECT_EQ(ScutilDirect({"list"}), after);
}

// A key that no session can name is left, and logged; the others still go.
TEST_F(ScutilTest, ClearingSkipsAKeyHoldingALineBreak) {
  const std::string odd = "State:/Network/Quorin/a\rb";
  const std::vector<std::string> vpnKeys = {"State:/Network/Quorin/Connection/0cc175b9c0f1b6a831c399e269772661",
                                            "State:/Network/Quorin/DNS"};
  for (const std::string& key : vpnKeys) ScutilDirect(SetDnsLines(key, "10.8.0.1", "vpn.example", true));
  // Written into the store's file: the tool's own input takes no such key.
  const std::string storePath = kStandinState + "scutil.json";
  auto store = nlohmann::json::parse(ReadAll(storePath));
  store[odd] = nlohmann::json::object();
  WriteText(storePath, store.dump());
  // Makes sure the tool really lists the odd key; otherwise clearing would have nothing to skip
  // and the test would prove nothing.
  ASSERT_THAT(ScutilDirect({"list"}), HasSubstr(odd + "\n"));
  ClearScutilRuns();
  LogCapture logs;

  // A skipped key does not make the call fail; the warning checked below is its only trace.
  EXPECT_EQ(ClearScutilKeys(), nullptr);
  EXPECT_THAT(ScutilRuns(), ElementsAre("open\nlist\nquit\n", "open\nremove " + vpnKeys[0] + "\nremove " +
                                                                  vpnKeys[1] + "\nquit\n"));
  const std::string after = ScutilDirect({"list"});
  for (const std::string& key : vpnKeys) EXPECT_THAT(after, Not(HasSubstr(key + "\n")));
  EXPECT_THAT(after, HasSubstr(odd + "\n"));
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].message, "utils: Skipping scutil key holding a line break");
  EXPECT_EQ(entries[0].fields, (std::map<std::string, std::string>{{"key", odd}}));
}

// Listing and removal texts larger than a pipe holds go through whole; long
// key names keep the number of store updates small.
TEST_F(ScutilTest, LargeListingAndRemovalGoThroughWhole) {
  constexpr int count = 100;
  ScutilDirect({"d.init", "set State:/Network/Quorin/DNS"});
  const std::string storePath = kStandinState + "scutil.json";
  auto store = nlohmann::json::parse(ReadAll(storePath));
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    // Padding with zeros to 800 digits makes the order of the names that of the numbers, so
    // expected matches the listing without sorting.
    expected.push_back(fmt::format("{:0800x}", i));
    store["State:/Network/Quorin/Connection/" + expected.back()] = nlohmann::json::object();
  }
  WriteText(storePath, store.dump());

  auto [ids, err] = GetScutilConnIds();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(ClearScutilKeys(), nullptr);
  auto runs = ScutilRuns();
  ASSERT_EQ(runs.size(), 3u);
  // The third run is the removal, after one listing for the ids and one for clearing. Each
  // connection takes a line of 841 bytes, so 100 of them make 84100, well above 65536.
  EXPECT_GT(runs[2].size(), 65536u);
  EXPECT_THAT(ScutilDirect({"list State:/Network/Quorin"}), HasSubstr("no keys."));
}

// Each operation stops at its first run when the tool fails, and reports it.
TEST_F(ScutilTest, FailingToolFailsEveryOperationAtItsFirstRun) {
  // While this file exists, though empty, the tool exits with status 1; it stays in place for all
  // the cases.
  WriteText(kStandinState + "scutil.fail", "");
  const Case cases[] = {
      {"GetScutilKey",
       [] {
         auto [shown, err] = GetScutilKey("State", "/Network/Global/IPv4");
         EXPECT_EQ(shown, "");
         return err;
       }},
      {"RemoveScutilKey", [] { return RemoveScutilKey("State", "/Network/Quorin/DNS"); }},
      {"CopyScutilKey", [] { return CopyScutilKey("State", "/Network/Quorin/DNS", "/Network/Copy"); }},
      {"GetScutilService", [] { return GetScutilService().second; }},
      {"GetScutilConnIds",
       [] {
         auto [ids, err] = GetScutilConnIds();
         EXPECT_THAT(ids, IsEmpty());
         return err;
       }},
      {"ClearScutilKeys", [] { return ClearScutilKeys(); }},
      {"BackupScutilDns", [] { return BackupScutilDns(); }},
      {"RestoreScutilDns", [] { return RestoreScutilDns(); }},
      {"CopyScutilDns", [] { return CopyScutilDns("/Network/Quorin/DNS"); }},
  };
  FakeClock fakeClock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err err = runAfresh(c);
    ASSERT_TRUE(isCommandError(err));
    EXPECT_THAT(err->Text(), StartsWith("utils: Failed to exec scutil\nexit status 1\n"));
    // Operations that would need further sessions, such as clearing after its listing, must not go
    // on once one has failed.
    EXPECT_EQ(ScutilRuns().size(), 1u);
  }
  // Only a missing primary service is worth waiting for: GetScutilService gives up at once when
  // the tool itself fails.
  EXPECT_THAT(fakeClock.Slept(), IsEmpty());
  EXPECT_THAT(CallsOf("killall"), IsEmpty());
}

}  // namespace
}  // namespace quorin::utils
