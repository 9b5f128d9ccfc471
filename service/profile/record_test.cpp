/*
 * Tests the record operations: the JSON form, id filtering, copying, the two events of an update
 * and the two destinations of an output line. Private state is set and read through TestAccess,
 * and an Events object is created before the call whose events it collects. The last fixture works
 * on the real system profile directory, so it checks its surroundings before touching it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "service/profile/testing_helpers.h"
#include "service/sprofile/sprofile.h"
#include "service/utils/testing_helpers.h"

namespace quorin::profile {
namespace {

using namespace std::chrono_literals;
using testing_helpers::Events;
using testing_helpers::LogRecorder;
using testing_helpers::NewProfile;
using testing_helpers::Register;
using testing_helpers::RegistryTest;

struct JsonCase {
  const char* name;
  // In order: status, timestamp, server address and client address. With {} the JSON shows empty
  // strings and 0.
  TestAccess::Published published;
  bool reconnect;
  const char* expected;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonForm : public ::testing::TestWithParam<JsonCase> {};

// Compares the whole string, so key order, null for unset lists and the escaping are fixed along
// with the values. Data and Password are filled in to show that neither reaches the output.
TEST_P(JsonForm, HasTheFifteenKeysInOrder) {
  const JsonCase& c = GetParam();
  ProfilePtr p = NewProfile("p1");
  p->Id = "p<&>";  // the writer's escapes reach the id too
  p->Mode = "ovpn";
  p->Reconnect = c.reconnect;
  p->Data = "remote vpn.example.com";
  p->Password = "secret";
  TestAccess::Publish(*p, c.published);
  EXPECT_EQ(json::Marshal(*p), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Profile, JsonForm,
    ::testing::Values(
        JsonCase{"Fresh",
                 {},
                 false,
                 R"({"id":"p\u003c\u0026\u003e","mode":"ovpn","iface":"","tun_iface":"","Routes":null,)"
                 R"("Routes6":null,"reconnect":false,"status":"","timestamp":0,"gateway_addr":"",)"
                 R"("gateway_addr6":"","server_addr":"","client_addr":"","mac_addr":"","mac_addrs":null})"},
        JsonCase{"NeverConnected",
                 {"connecting", 0, "", ""},
                 true,
                 R"({"id":"p\u003c\u0026\u003e","mode":"ovpn","iface":"","tun_iface":"","Routes":null,)"
                 R"("Routes6":null,"reconnect":true,"status":"connecting","timestamp":0,"gateway_addr":"",)"
                 R"("gateway_addr6":"","server_addr":"","client_addr":"","mac_addr":"","mac_addrs":null})"},
        JsonCase{"Connected",
                 {"connected", 1700000000, "203.0.113.5", "10.8.0.6"},
                 true,
                 R"({"id":"p\u003c\u0026\u003e","mode":"ovpn","iface":"","tun_iface":"","Routes":null,)"
                 R"("Routes6":null,"reconnect":true,"status":"connected","timestamp":1700000000,)"
                 R"("gateway_addr":"","gateway_addr6":"","server_addr":"203.0.113.5",)"
                 R"("client_addr":"10.8.0.6","mac_addr":"","mac_addrs":null})"}),
    [](const auto& info) { return info.param.name; });

TEST(ProfileInit, ReducesTheIdToLettersAndDigits) {
  struct Case {
    const char* id;
    const char* expected;
  };
  // The third id ends in the two UTF-8 bytes of an accented letter; both go, so only ASCII letters
  // and digits remain. An id made of punctuation alone becomes empty rather than failing.
  for (const Case& c :
       {Case{"ab-c_1", "abc1"}, Case{"Abc123", "Abc123"}, Case{"../x y\n\xc3\xa9", "xy"}, Case{"-_-", ""}}) {
    Profile p;
    p.Id = c.id;
    p.Init();
    EXPECT_EQ(p.Id, c.expected) << c.id;
  }
}

// The 17 settings that a copy carries.
template <class P>
auto settings(P& p) {
  // Ties references, so one list serves both to assign all the settings at once and to compare
  // them. A setting added to Copy has to be added here too, or the test below will not notice when
  // it is lost.
  return std::tie(p.Id, p.Mode, p.OrgId, p.UserId, p.ServerId, p.SyncToken, p.SyncSecret, p.SplitTunnel, p.ConfPath,
                  p.Data, p.Username, p.Password, p.ServerPublicKey, p.ServerBoxPublicKey, p.TokenTtl, p.Reconnect,
                  p.Autostart);
}

// Gives the settings non-empty, non-zero or true values and fills the runtime state as well. A
// setting that Copy forgets and a runtime value that it carries over would both show up.
TEST(ProfileCopy, CarriesTheSettingsOnly) {
  using namespace std::string_literals;
  Profile p;
  settings(p) = std::tuple("p1"s, "wg"s, "org"s, "user"s, "server"s, "stoken"s, "ssecret"s, true, "/conf"s, "remote x"s,
                           "dXNlcg=="s, "cGFzcw=="s, "pem"s, "box"s, std::int64_t{60}, true, true);
  p.SystemProfile = std::make_shared<sprofile::Sprofile>();
  TestAccess::Publish(p, {"connected", 1700000000, "203.0.113.5", "10.8.0.6"});
  TestAccess::SetRunning(p, true);
  TestAccess::SetStop(p, true);
  TestAccess::Token(p) = std::make_shared<token::Token>();

  ProfilePtr c = p.Copy();
  // Holds for the id too, because "p1" has nothing for the copy's Init to filter out.
  EXPECT_EQ(settings(*c), settings(p));
  EXPECT_EQ(c->SystemProfile, nullptr);
  EXPECT_EQ(TestAccess::Token(*c), nullptr);
  EXPECT_FALSE(TestAccess::Running(*c));
  EXPECT_FALSE(TestAccess::Stopping(*c));
  // The published status and addresses are read through the JSON form, which must look like that
  // of a profile that never ran.
  json::Value published = *c;
  EXPECT_EQ(published["status"], "");
  EXPECT_EQ(published["timestamp"], 0);
  EXPECT_EQ(published["server_addr"], "");
  EXPECT_EQ(published["client_addr"], "");
}

TEST(ProfileCopy, FiltersTheId) {
  Profile p;
  p.Id = "a-b";  // a record that was never initialised
  EXPECT_EQ(p.Copy()->Id, "ab");
}

using ProfileUpdate = RegistryTest;

// With p1 connecting and p2 connected, the first event carries p1's own JSON. The second has the
// overall status as its type and null as its data; it is "connecting" because a transition
// outranks a connection.
TEST_F(ProfileUpdate, PublishesTheProfileThenTheOverallStatusApart) {
  ProfilePtr p = NewProfile("p1");
  TestAccess::Publish(*p, {"connecting", 0, "", ""});
  Register(p);
  ProfilePtr other = NewProfile("p2");
  TestAccess::Publish(*other, {"connected", 0, "", ""});
  Register(other);
  Events events;

  auto start = std::chrono::steady_clock::now();
  TestAccess::Update(*p);
  // Only a lower bound, since a busy machine may stretch the pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  event::EventPtr update = events.Next();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->Type, "update");
  EXPECT_EQ(update->Data, json::Value(*p));
  event::EventPtr status = events.Next();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Type, "connecting");
  EXPECT_TRUE(status->Data.is_null());
  EXPECT_NE(status->Id, update->Id);
  EXPECT_TRUE(events.Quiet());
}

// The change comes 30 ms into a pause of at least 100 ms, so it falls between the two events. The
// first has already captured "connected", while the second computes its status afterwards and gets
// "disconnected".
TEST_F(ProfileUpdate, TakesTheStatusWhenTheSecondEventIsMade) {
  ProfilePtr p = NewProfile("p1");
  TestAccess::Publish(*p, {"connected", 0, "", ""});
  Register(p);
  Events events;
  std::thread change([&] {
    std::this_thread::sleep_for(30ms);
    TestAccess::Publish(*p, {"disconnected", 0, "", ""});
  });
  TestAccess::Update(*p);
  change.join();
  event::EventPtr update = events.Next();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->Data["status"], "connected");  // never changed after publication
  event::EventPtr status = events.Next();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Type, "disconnected");
}

TEST(ProfilePushOutput, WithoutSystemProfileIsAnOutputEvent) {
  ProfilePtr p = NewProfile("p1");
  Events events;
  TestAccess::PushOutput(*p, "Initialization <Sequence> Completed");
  event::EventPtr ev = events.Next();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Type, "output");
  // The data holds the id beside the line, and no newline is added on this path, unlike in the log
  // file.
  EXPECT_EQ(json::Marshal(ev->Data), R"({"id":"p1","output":"Initialization \u003cSequence\u003e Completed"})");
}

class PushOutputToLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox is recognised by a parent process id of 1. The assertion must come first: it
    // leaves SetUp before remove_all can delete the directory of a real installation.
    ASSERT_EQ(::getppid(), 1) << "these tests write /var/lib: run them in the sandbox (ctest)";
    std::filesystem::remove_all(sprofile::GetPath());
    std::filesystem::create_directories(sprofile::GetPath());
    s->Id = "s1";
    // The import ties the profile to s, which sends PushOutput down its log file branch.
    p = ImportSystemProfile(s);
  }

  sprofile::SprofilePtr s = std::make_shared<sprofile::Sprofile>();
  ProfilePtr p;
  Events events;
};

TEST_F(PushOutputToLog, AppendsTheLineToTheSystemProfileLog) {
  TestAccess::PushOutput(*p, "first");
  TestAccess::PushOutput(*p, "second");
  // Each call appends its line with a newline, so two calls give two lines in call order.
  EXPECT_EQ(utils::testing_helpers::ReadAll(sprofile::GetPath() + "/s1.log"), "first\nsecond\n");
  EXPECT_TRUE(events.Quiet());
}

// With the directory gone the log file cannot be opened. PushOutput returns nothing, so the log
// entry is the only trace of the failure; the line is not sent as an event instead.
TEST_F(PushOutputToLog, FailureIsLoggedAndTheLineDropped) {
  std::filesystem::remove_all(sprofile::GetPath());
  auto recorder = LogRecorder::Install();
  TestAccess::PushOutput(*p, "a line");

  std::vector<LogRecorder::Seen> seen = recorder->Entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::Error);
  EXPECT_EQ(seen[0].message, "profile: Failed to push profile log output");
  // The field holds the line as passed in, without the newline meant for the file.
  EXPECT_EQ(seen[0].fields["output"], "a line");
  // Only the beginning is compared; the text after the line break is left open.
  EXPECT_THAT(seen[0].fields["error"], ::testing::StartsWith("sprofile: Failed to open log file\n"));
  EXPECT_TRUE(events.Quiet());
}

}  // namespace
}  // namespace quorin::profile
