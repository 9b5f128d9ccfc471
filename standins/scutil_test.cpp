#include <nlohmann/json.hpp>

#include "standins/scutil.h"
#include "standins/testing.h"

namespace quorin::standins::testing {
namespace {

// Keys of the primary service, whose DNS decides the global DNS.
const std::string service(scutil::DefaultServiceId);
const std::string serviceState = "State:/Network/Service/" + service + "/DNS";
const std::string serviceSetup = "Setup:/Network/Service/" + service + "/DNS";

std::string session(const std::vector<std::string>& lines) {
  std::string text = "open\n";
  for (const auto& line : lines) text += line + "\n";
  return text + "quit\n";
}

class ScutilTest : public StandinsTest {
 protected:
  // Runs a session that must succeed and returns its output.
  std::string Transcript(const std::vector<std::string>& lines) {
    auto result = Scutil(session(lines));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }
};

// A missing key is reported in the output and does not end the session or change the exit status.
TEST_F(ScutilTest, ShowPrintsDictionaryAndMissingKey) {
  EXPECT_EQ(Transcript({"show State:/Network/Global/IPv4", "show State:/Network/Missing"}),
            "<dictionary> {\n"
            "  PrimaryInterface : en0\n"
            "  PrimaryService : " + service + "\n"
            "  Router : 192.168.1.1\n"
            "}\n"
            "  No such key\n");
}

// Service and global DNS agree from the start, while the Setup key is absent until something sets
// it.
TEST_F(ScutilTest, FreshStoreHasServiceDnsButNoSetupDns) {
  EXPECT_EQ(Transcript({"show " + serviceState, "show " + serviceSetup, "show State:/Network/Global/DNS"}),
            "<dictionary> {\n"
            "  ServerAddresses : <array> {\n"
            "    0 : 192.168.1.1\n"
            "  }\n"
            "}\n"
            "  No such key\n"
            "<dictionary> {\n"
            "  ServerAddresses : <array> {\n"
            "    0 : 192.168.1.1\n"
            "  }\n"
            "}\n");
}

// The copy is shown in a second run, so it must have come from the store file and not from the
// session. get and set print nothing when they succeed.
TEST_F(ScutilTest, GetThenSetCopiesKeyAcrossRuns) {
  const std::string restore = "State:/Network/Quorin/Restore/" + service;
  EXPECT_EQ(Transcript({"get " + serviceState, "set " + restore}), "");
  EXPECT_EQ(Transcript({"show " + restore}),
            "<dictionary> {\n"
            "  ServerAddresses : <array> {\n"
            "    0 : 192.168.1.1\n"
            "  }\n"
            "}\n");
}

// Shows what set does after a failed get, which depends on whether the session had a dictionary
// before.
TEST_F(ScutilTest, GetOfMissingKeyKeepsCurrentDictionary) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string out;
  };
  // In the first case get reports the missing key, set has no dictionary and refuses, and show
  // finds that nothing was written. In the second the dictionary with A outlives the failed get.
  const Case cases[] = {
      {"nothing fetched before: set writes nothing",
       {"get " + serviceSetup, "set Setup:/Network/Quorin/Restore/" + service,
        "show Setup:/Network/Quorin/Restore/" + service},
       "  No such key\n  Invalid argument\n  No such key\n"},
      {"a dictionary built before: set writes it",
       {"d.init", "d.add A b", "get State:/Missing", "set State:/Copy", "show State:/Copy"},
       "  No such key\n<dictionary> {\n  A : b\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transcript(c.lines), c.out) << c.name;
  }
}

TEST_F(ScutilTest, RemoveDeletesKeyAndReportsMissingOne) {
  EXPECT_EQ(Transcript({"remove State:/Network/Global/DNS", "show State:/Network/Global/DNS",
                        "remove State:/Network/Global/DNS"}),
            "  No such key\n  No such key\n");
  // The removal has created the store file, so a later run reads that and does not fall back to
  // the default store with its global DNS.
  EXPECT_EQ(Transcript({"show State:/Network/Global/DNS"}), "  No such key\n");
}

// Setup keys come before State keys because the order is that of the key text, not that of the set
// commands.
TEST_F(ScutilTest, ListPrintsKeysSorted) {
  Transcript({"d.init", "d.add A b", "set State:/Network/Quorin/Connection/abc",
              "set Setup:/Network/Quorin/Restore/" + service, "set State:/Network/Quorin/DNS"});
  // Six keys: three from the default store and three set above.
  EXPECT_EQ(Transcript({"list"}),
            "  subKey [0] = Setup:/Network/Quorin/Restore/" + service + "\n"
            "  subKey [1] = State:/Network/Global/DNS\n"
            "  subKey [2] = State:/Network/Global/IPv4\n"
            "  subKey [3] = State:/Network/Quorin/Connection/abc\n"
            "  subKey [4] = State:/Network/Quorin/DNS\n"
            "  subKey [5] = " + serviceState + "\n");
  // The numbering starts at 0 for each list, whatever position the keys have in the whole store.
  EXPECT_EQ(Transcript({"list State:/Network/Quorin/.*", "list Nothing"}),
            "  subKey [0] = State:/Network/Quorin/Connection/abc\n"
            "  subKey [1] = State:/Network/Quorin/DNS\n"
            "  no keys.\n");
}

// Runs of blanks between words count as one separator, so the doubled ones add no empty array
// elements.
TEST_F(ScutilTest, DictionaryOfStringsAndArrays) {
  // As the up script sends it: the collected values begin with a blank.
  Transcript({"d.init", "d.add ServerAddresses *  10.8.0.1   10.8.0.2", "d.add SearchDomains *  corp.example",
              "d.add Quorin true", "set State:/Network/Quorin/DNS"});
  // Entries come out in key order, with Quorin first although it was added last, while array
  // elements keep the order in which they were given.
  EXPECT_EQ(Transcript({"show State:/Network/Quorin/DNS"}),
            "<dictionary> {\n"
            "  Quorin : true\n"
            "  SearchDomains : <array> {\n"
            "    0 : corp.example\n"
            "  }\n"
            "  ServerAddresses : <array> {\n"
            "    0 : 10.8.0.1\n"
            "    1 : 10.8.0.2\n"
            "  }\n"
            "}\n");
}

// Covers how the words after the key decide between a string and an array, and how quotes or a
// backslash keep a blank inside one word.
TEST_F(ScutilTest, DictAddForms) {
  struct Case {
    std::string add;
    std::string entry;
  };
  const Case cases[] = {
      {"d.add K v", "  K : v\n"},
      {"d.add K a  b", "  K : <array> {\n    0 : a\n    1 : b\n  }\n"},
      {"d.add K * one", "  K : <array> {\n    0 : one\n  }\n"},
      {"d.add K *", "  K : <array> {\n  }\n"},
      {"d.add K \"two words\"", "  K : two words\n"},
      {"d.add K two\\ words", "  K : two words\n"},
  };
  for (const auto& c : cases) {
    // K already holds "replaced" when the tested command runs, so each case also shows that d.add
    // overwrites rather than appends.
    EXPECT_EQ(Transcript({"d.init", "d.add K replaced", c.add, "set State:/T", "show State:/T"}),
              "<dictionary> {\n" + c.entry + "}\n")
        << c.add;
  }
  // A new run starts without a dictionary, even though earlier runs had one.
  EXPECT_EQ(Transcript({"d.add K v"}), "d.add: dictionary must be initialized.\n");
}

// The input goes in raw, without the added open and quit, so the cases also cover input that ends
// without quit.
TEST_F(ScutilTest, CommandLanguage) {
  struct Case {
    std::string input;
    std::string out;
  };
  // In turn: nothing runs after quit; command names ignore case; comments, blank lines and a
  // trailing carriage return are harmless; an unknown name is reported; wrong argument counts are
  // reported one by one while the session goes on.
  const Case cases[] = {
      {"show State:/Network/Global/DNS\nquit\nshow State:/Missing\n",
       "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 192.168.1.1\n  }\n}\n"},
      {"SHOW State:/Missing\n", "  No such key\n"},
      {"\n# show State:/Missing\n  \nshow State:/Missing\r\n", "  No such key\n"},
      {"frob\n", "frob: unknown, type \"help\" for command info\n"},
      {"show\nget a b\nd.add K\n", "show: too few arguments\nget: too many arguments\nd.add: too few arguments\n"},
  };
  for (const auto& c : cases) {
    auto result = Scutil(c.input);
    // Even unknown commands and wrong argument counts leave the exit status at 0.
    EXPECT_EQ(result.status, 0) << c.input;
    EXPECT_EQ(result.out, c.out) << c.input;
  }
}

// Run i (from 1) of a series fails exactly when failing[i - 1] is true; a
// failed run changes nothing.
TEST_F(ScutilTest, InjectedFailureFailsEveryRunOrTheNthFromNow) {
  // An empty file fails every run and stays. "3" counts down to 2 and 1 in the first two runs,
  // fails the third and is then removed, so the fourth succeeds.
  struct Case {
    const char* fail;
    std::vector<bool> failing;
  };
  const Case cases[] = {
      {"", {true, true, true}},
      {"1", {true, false, false}},
      {"3\n", {false, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scutil.fail \"" << c.fail << "\"");
    // Drops the keys of the case before, which used the same names and would otherwise look like
    // writes of this one.
    std::filesystem::remove(StateDir() / "scutil.json");
    WriteState("scutil.fail", c.fail);
    for (std::size_t i = 0; i < c.failing.size(); ++i) {
      // Each run sets a key with its own number, so the store shows afterwards which runs took
      // effect.
      auto result = Scutil(session({"d.init", "d.add A b", "set State:/Run/" + std::to_string(i + 1)}));
      EXPECT_EQ(result.status, c.failing[i] ? 1 : 0) << "run " << i + 1;
      EXPECT_EQ(result.err.empty(), !c.failing[i]) << "run " << i + 1 << ": " << result.err;
    }
    // Read without a run: a run would count too.
    const std::string text = ReadState("scutil.json");
    // When all runs of a case failed, nothing was ever written, and the empty text counts as an
    // empty store.
    const auto store = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    for (std::size_t i = 0; i < c.failing.size(); ++i) {
      EXPECT_EQ(store.contains("State:/Run/" + std::to_string(i + 1)), !c.failing[i]) << "run " << i + 1;
    }
    // The file outlives the series only if the last run still failed, as with the empty file; a
    // count is removed once it has fired.
    EXPECT_EQ(std::filesystem::exists(StateDir() / "scutil.fail"), c.failing.back());
    // Keeps the empty file of the first case from lasting beyond its case.
    std::filesystem::remove(StateDir() / "scutil.fail");
  }
}

// "0" is a number but not a valid count, "x" does not parse, and "2 runs" leaves text after the
// number.
TEST_F(ScutilTest, InjectedFailureOfAnythingButARunCountIsAnError) {
  for (const char* fail : {"0", "x", "2 runs"}) {
    WriteState("scutil.fail", fail);
    auto result = Scutil(session({"show State:/X"}));
    EXPECT_EQ(result.status, 1) << fail;
    // The message must name the file, so that a mistyped count is not mistaken for the injected
    // failure itself.
    EXPECT_NE(result.err.find("scutil.fail"), std::string::npos) << result.err;
  }
}

// The JSON breaks off after the key. The run must fail rather than carry on with the default
// store, which would hide the damage.
TEST_F(ScutilTest, CorruptStoreFails) {
  WriteState("scutil.json", "{\"State:/X\": ");
  auto result = Scutil(session({"show State:/X"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("corrupt"), std::string::npos) << result.err;
}

// Follows the global DNS through changes of the primary service's State and Setup entries. The
// second session builds on the store left by the first, where both entries hold the VPN's
// dictionary.
TEST_F(ScutilTest, GlobalDnsFollowsPrimaryServiceDns) {
  const std::string showGlobal = "show State:/Network/Global/DNS";
  // The VPN's dictionary on the service: the global DNS takes its servers
  // and domains, not the marker.
  EXPECT_EQ(Transcript({"d.init", "d.add ServerAddresses * 10.8.0.1", "d.add SearchDomains * vpn",
                        "d.add Quorin true", "set " + serviceState, "set " + serviceSetup, showGlobal}),
            "<dictionary> {\n"
            "  SearchDomains : <array> {\n    0 : vpn\n  }\n"
            "  ServerAddresses : <array> {\n    0 : 10.8.0.1\n  }\n"
            "}\n");
  // Setup wins over State; without Setup the State DNS counts; without
  // either there is no global DNS.
  EXPECT_EQ(Transcript({"d.init", "d.add ServerAddresses * 10.0.0.9", "set " + serviceState, showGlobal,
                        "remove " + serviceSetup, showGlobal, "remove " + serviceState, showGlobal}),
            "<dictionary> {\n  SearchDomains : <array> {\n    0 : vpn\n  }\n"
            "  ServerAddresses : <array> {\n    0 : 10.8.0.1\n  }\n}\n"
            "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 10.0.0.9\n  }\n}\n"
            "  No such key\n");
}

// The service "other" is not the primary one, so setting its DNS must not trigger a rebuild that
// would replace 1.1.1.1.
TEST_F(ScutilTest, GlobalDnsSetDirectlyStaysUntilPrimaryDnsChanges) {
  EXPECT_EQ(Transcript({"d.init", "d.add ServerAddresses * 1.1.1.1", "set State:/Network/Global/DNS",
                        "set State:/Network/Service/other/DNS", "show State:/Network/Global/DNS"}),
            "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 1.1.1.1\n  }\n}\n");
}

// Starts 64 writers and 64 readers without waiting in between. If reading and writing back were
// not covered by one exclusive lock, two writers could start from the same store and the later one
// would drop the other's key.
TEST_F(ScutilTest, ConcurrentWritersLoseNoKey) {
  constexpr int writers = 64;
  std::vector<Child> children;
  for (int i = 0; i < writers; ++i) {
    const std::string n = std::to_string(i);
    // Each writer has its own key and value, so a lost or mixed-up write can be traced to its
    // writer.
    children.push_back(Start("scutil", {}, session({"d.init", "d.add Writer " + n, "set State:/Test/" + n})));
    // Readers in between must never see a broken store.
    children.push_back(Start("scutil", {}, session({"list", "show State:/Network/Global/IPv4"})));
  }
  // All runs must have ended before the store file is read below.
  for (const auto& child : children) {
    auto result = Wait(child);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  // Reads the file directly, so the check does not depend on the tool's own output.
  const auto store = nlohmann::json::parse(ReadState("scutil.json"));
  for (int i = 0; i < writers; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(store.value("State:/Test/" + n, nlohmann::json()), nlohmann::json({{"Writer", n}})) << n;
  }
  // The first writer also saves the three default keys, so 64 + 3 = 67 are expected and a stray
  // key would show.
  EXPECT_EQ(store.size(), writers + 3u);
}

}  // namespace
}  // namespace quorin::standins::testing
