// The scripts run for real under bash, against the dynamic-store stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "service/command/command.h"
#include "service/profile/internal.h"
#include "service/utils/tool_testing.h"
#include "standins/scutil.h"

namespace quorin::profile {
namespace {

using namespace utils::tool_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kServiceId(standins::scutil::DefaultServiceId);
const std::string kStateService = "State:/Network/Service/" + kServiceId + "/DNS";
const std::string kSetupService = "Setup:/Network/Service/" + kServiceId + "/DNS";
const std::string kStateRestore = "State:/Network/Quorin/Restore/" + kServiceId;
const std::string kSetupRestore = "Setup:/Network/Quorin/Restore/" + kServiceId;
const std::string kVpnDns = "State:/Network/Quorin/DNS";
const std::string kConfig = "/tmp/quorin/a1B2c3";
// SetUp removes this file, so that no key set by one test is still there in the next.
const std::string kStoreFile = kStandinState + "scutil.json";

std::string show(const std::string& key) { return ScutilDirect({"show " + key}); }

// The store's text of a VPN DNS dictionary holding these servers and domains.
std::string vpnDictionary(const std::string& servers, const std::string& domains) {
  // The expected text is produced by the store itself, through a scratch key, so it can be
  // compared with show() as plain text. An empty list leaves its entry out, as upScript does.
  std::vector<std::string> lines{"d.init"};
  if (!servers.empty()) lines.push_back("d.add ServerAddresses * " + servers);
  if (!domains.empty()) lines.push_back("d.add SearchDomains * " + domains);
  lines.insert(lines.end(),
               {"d.add Quorin true", "set State:/Scratch", "show State:/Scratch", "remove State:/Scratch"});
  return ScutilDirect(lines);
}

// The connection key, named by the digest of the configuration path and a line feed.
std::string connectionKey() {
  // The line feed belongs to the digest because the script's echo adds one. md5sum prints 32 hex
  // digits before the file name, hence the cut at 32.
  command::Cmd cmd = command::Command("md5sum", {});
  cmd.Stdin = command::Stream::Pipe;
  cmd.Stdout = command::Stream::Pipe;
  auto [out, err] = command::Run(cmd, kConfig + "\n");
  EXPECT_EQ(err, nullptr);
  return "State:/Network/Quorin/Connection/" + out.substr(0, 32);
}

// output holds standard output alone; err is set when the script ends with a failure status.
struct ScriptRun {
  std::string output;
  Err err;
};

// Runs script as OpenVPN does: its configuration path and the pushed
// options in the environment.
ScriptRun runScript(std::string_view script, const std::vector<std::string>& options) {
  const std::string path = ::testing::TempDir() + "script.sh";
  std::filesystem::remove(path);
  WriteText(path, std::string(script));
  // The script is executed by its path, so its own first line picks the interpreter. Handing it to
  // bash as an argument would lose the -e given there, and a failing command would no longer end
  // it.
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  std::vector<std::string> args{"config=" + kConfig};
  // OpenVPN numbers the options from 1, so options[0] becomes foreign_option_1 and options[9]
  // becomes foreign_option_10.
  for (std::size_t i = 0; i < options.size(); ++i) {
    args.push_back("foreign_option_" + std::to_string(i + 1) + "=" + options[i]);
  }
  args.push_back(path);
  // env takes the NAME=value arguments up to the first word without "=", which is the script's
  // path, and runs that with them set.
  command::Cmd cmd = command::Command("env", args);
  cmd.Stdout = command::Stream::Pipe;
  auto [out, err] = command::Run(cmd);
  return {out, err};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A recorded call is the tool's name and its arguments, joined by tabs.
const std::string kFlush = "killall\t-HUP\tmDNSResponder";

class ScriptsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The base class sets up the sandbox first; then the store and the call record are emptied, so
    // that a test finds just its own changes and calls.
    std::filesystem::remove(kStoreFile);
    ClearCalls();
  }
};

// Twelve pushed options, collected in the order bash lists their names.
const std::vector<std::string> kPushed = {"dhcp-option DNS 10.8.0.1",
                                          "dhcp-option DNS 10.8.0.2",
                                          "dhcp-option DOMAIN corp.example",
                                          "dhcp-option DNS6 fd00::53",
                                          "dhcp-option WINS 10.8.0.99",
                                          "redirect-gateway  def1",
                                          "dhcp-option DOMAIN-SEARCH eng.example",
                                          "route-gateway 10.8.0.1",
                                          "dhcp-option DNS 10.8.0.9",
                                          "dhcp-option DNS 10.8.0.10",
                                          "dhcp-option DOMAIN lab.example",
                                          "dhcp-option DNS 10.8.0.12"};
// Names sort as text: 1, 10, 11, 12, 2, 3 and so on to 9. The DNS options are numbers 1, 2, 9, 10
// and 12, so their servers come out as 1, 10, 12, 2, 9. DNS6 and WINS options add nothing.
const std::string kPushedServers = "10.8.0.1 10.8.0.10 10.8.0.12 10.8.0.2 10.8.0.9";
// DOMAIN and DOMAIN-SEARCH go into one list: option 11 first, then 3 and 7.
const std::string kPushedDomains = "lab.example corp.example eng.example";

TEST_F(ScriptsTest, UpPutsThePushedDnsOnTheServiceAndSavesWhatWasThere) {
  ScutilDirect(SetDnsLines(kSetupService, "9.9.9.9", "home.lan", false));
  // Read before the run, since the script overwrites both keys; the restore keys must later show
  // exactly these texts.
  const std::string homeState = show(kStateService);
  const std::string homeSetup = show(kSetupService);

  const ScriptRun run = runScript(upScript, kPushed);
  ASSERT_EQ(run.err, nullptr) << run.err->Text();

  const std::string vpn = vpnDictionary(kPushedServers, kPushedDomains);
  for (const std::string& key : {kStateService, kSetupService, kVpnDns, connectionKey()}) {
    EXPECT_EQ(show(key), vpn) << key;
  }
  EXPECT_EQ(show(kStateRestore), homeState);
  EXPECT_EQ(show(kSetupRestore), homeSetup);
  // The script echoes each option unquoted, so bash splits it into words and the two spaces in
  // "redirect-gateway  def1" come out as one. Options it has no use for are echoed as well.
  EXPECT_THAT(linesOf(run.output),
              ElementsAre(kPushed[0], kPushed[9], kPushed[10], kPushed[11], kPushed[1], kPushed[2], kPushed[3],
                          kPushed[4], "redirect-gateway def1", kPushed[6], kPushed[7], kPushed[8]));
  EXPECT_THAT(CallsOf("killall"), ElementsAre(kFlush));
}

TEST_F(ScriptsTest, UpRunAgainWhileMarkedKeepsTheSavedDns) {
  // A leftover from an earlier connection. If the first run kept it, a later restore would bring
  // back DNS settings the service no longer has.
  ScutilDirect(SetDnsLines(kSetupRestore, "6.6.6.6", "stale.lan", false));
  const std::string homeState = show(kStateService);
  ASSERT_EQ(runScript(upScript, {"dhcp-option DNS 10.8.0.1"}).err, nullptr);
  // The service had no Setup DNS: nothing of it is kept for putting back.
  EXPECT_THAT(show(kSetupRestore), HasSubstr("No such key"));
  EXPECT_EQ(show(kSetupService), vpnDictionary("10.8.0.1", ""));

  // The State DNS now carries the Quorin mark, so this run skips the saving step and just replaces
  // the dictionary.
  ASSERT_EQ(runScript(upScript, {"dhcp-option DOMAIN second.example"}).err, nullptr);

  const std::string vpn = vpnDictionary("", "second.example");
  for (const std::string& key : {kStateService, kSetupService, kVpnDns, connectionKey()}) {
    EXPECT_EQ(show(key), vpn) << key;
  }
  // Had the second run saved again, this key would hold the first run's VPN dictionary.
  EXPECT_EQ(show(kStateRestore), homeState);
  EXPECT_THAT(show(kSetupRestore), HasSubstr("No such key"));
}

TEST_F(ScriptsTest, UpLeavesTheStoreAloneWithoutDnsOrPrimaryService) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool primaryService;
  };
  const Case cases[] = {
      {"no pushed option", {}, true},
      {"no DNS option",
       {"dhcp-option DNS6 fd00::53", "dhcp-option WINS 10.8.0.99", "route 10.9.0.0 255.255.0.0"},
       true},
      {"no primary service", {"dhcp-option DNS 10.8.0.1", "dhcp-option DOMAIN corp.example"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kStoreFile);
    if (!c.primaryService) ScutilDirect({"remove State:/Network/Global/IPv4"});
    // Taken after the case has prepared the store, so that removing the primary service does not
    // count as a change by the script.
    const std::string before = ReadAll(kStoreFile);
    ClearCalls();

    const ScriptRun run = runScript(upScript, c.options);

    // Having nothing to do is a success: the script leaves with status 0 before it writes a key or
    // signals mDNSResponder.
    EXPECT_EQ(run.err, nullptr) << run.err->Text();
    EXPECT_EQ(ReadAll(kStoreFile), before);
    EXPECT_THAT(CallsOf("killall"), IsEmpty());
  }
}

TEST_F(ScriptsTest, UpEndsAtAFailingStoreRun) {
  // The third run of the tool reads the service's Setup DNS.
  WriteText(kStandinState + "scutil.fail", "3\n");
  const ScriptRun run = runScript(upScript, {"dhcp-option DNS 10.8.0.1"});
  EXPECT_NE(run.err, nullptr);
  EXPECT_THAT(show(kVpnDns), HasSubstr("No such key"));
  EXPECT_THAT(CallsOf("killall"), IsEmpty());
}

TEST_F(ScriptsTest, DownRemovesTheConnectionKeysOnly) {
  ASSERT_EQ(runScript(upScript, {"dhcp-option DNS 10.8.0.1"}).err, nullptr);
  // Read after the up script, so these are the VPN's dictionary and the saved DNS; the down script
  // must leave both untouched.
  const std::string stateService = show(kStateService);
  const std::string stateRestore = show(kStateRestore);

  ASSERT_EQ(runScript(downScript, {"dhcp-option DNS 10.8.0.1"}).err, nullptr);

  EXPECT_THAT(show(kVpnDns), HasSubstr("No such key"));
  EXPECT_THAT(show(connectionKey()), HasSubstr("No such key"));
  EXPECT_EQ(show(kStateService), stateService);
  EXPECT_EQ(show(kStateRestore), stateRestore);
}

TEST_F(ScriptsTest, BlockDoesNothingAtAnyHook) {
  // The DNS option would make upScript print and write; here it must have no effect.
  const ScriptRun run = runScript(blockScript, {"dhcp-option DNS 10.8.0.1"});
  EXPECT_EQ(run.err, nullptr);
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace quorin::profile
