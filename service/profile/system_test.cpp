/*
 * Checks how a stored system profile becomes a connection record, and what a later update changes
 * or keeps. The tests start from the same filled-in profile, alter the fields they are about, and
 * compare the resulting record. None of them starts a connection; run state is set and read
 * through TestAccess.
 */
#include <gtest/gtest.h>

#include "service/profile/testing_helpers.h"

namespace quorin::profile {
namespace {

sprofile::SprofilePtr systemProfile() {
  auto s = std::make_shared<sprofile::Sprofile>();
  s->Id = "s1";
  s->LastMode = "wg";
  s->OrganizationId = "org";
  s->UserId = "user";
  s->ServerId = "server";
  s->SyncToken = "stoken";
  s->SyncSecret = "ssecret";
  s->OvpnData = "remote vpn.example.com 1194";
  s->Password = "cGFzcw==";
  // The update joins these lines without parsing them, so a fragment of a key is enough.
  s->ServerPublicKey =
      std::vector<std::string>{"-----BEGIN RSA PUBLIC KEY-----", "MIIB", "-----END RSA PUBLIC KEY-----"};
  s->ServerBoxPublicKey = "Ym94";
  s->TokenTtl = 120;
  s->Path = "/var/lib/quorin-client/profiles/s1.conf";
  // Never taken over: a system connection is a full tunnel and not autostarted.
  s->SplitTunnel = true;
  s->ConfPath = "/elsewhere";
  s->Autostart = true;
  s->DisableReconnect = true;
  return s;
}

TEST(ImportSystemProfile, MapsTheSettings) {
  sprofile::SprofilePtr s = systemProfile();
  ProfilePtr p = ImportSystemProfile(s);
  EXPECT_EQ(p->Id, "s1");
  EXPECT_EQ(p->Mode, "wg");
  EXPECT_EQ(p->OrgId, "org");
  EXPECT_EQ(p->UserId, "user");
  EXPECT_EQ(p->ServerId, "server");
  EXPECT_EQ(p->SyncToken, "stoken");
  EXPECT_EQ(p->SyncSecret, "ssecret");
  EXPECT_EQ(p->Data, "remote vpn.example.com 1194");
  EXPECT_EQ(p->Username, "quorin");
  EXPECT_EQ(p->Password, "cGFzcw==");
  EXPECT_EQ(p->ServerPublicKey, "-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----");
  EXPECT_EQ(p->ServerBoxPublicKey, "Ym94");
  EXPECT_EQ(p->TokenTtl, 120);
  EXPECT_TRUE(p->Reconnect);
  // Comes from the profile's Path; its own ConfPath, "/elsewhere", is ignored.
  EXPECT_EQ(p->ConfPath, "/var/lib/quorin-client/profiles/s1.conf");
  EXPECT_EQ(p->SystemProfile, s);  // the record itself, not a copy
  EXPECT_FALSE(p->SplitTunnel);
  EXPECT_FALSE(p->Autostart);
  EXPECT_FALSE(TestAccess::Running(*p));
  EXPECT_EQ(TestAccess::Status(*p), "");
  EXPECT_EQ(GetProfile("s1"), nullptr);  // only a start registers it
}

// An empty mode falls back to "ovpn", while an unknown one such as "x" is kept as it is. A missing
// key list and an empty one both give empty text; two empty lines give "\n", since the join puts
// one separator between them.
TEST(ImportSystemProfile, ModeAndKeyEdges) {
  struct Case {
    const char* lastMode;
    sprofile::TextList keys;
    const char* mode;
    const char* key;
  };
  for (const Case& c : {
           Case{"", std::nullopt, "ovpn", ""},
           Case{"ovpn", std::vector<std::string>{}, "ovpn", ""},
           Case{"wg", std::vector<std::string>{"a", "b"}, "wg", "a\nb"},
           Case{"x", std::vector<std::string>{"", ""}, "x", "\n"},
       }) {
    sprofile::SprofilePtr s = systemProfile();
    s->LastMode = c.lastMode;
    s->ServerPublicKey = c.keys;
    ProfilePtr p = ImportSystemProfile(s);
    EXPECT_EQ(p->Mode, c.mode) << c.lastMode;
    EXPECT_EQ(p->ServerPublicKey, c.key) << c.lastMode;
  }
}

TEST(UpdateSystemProfile, RewritesTheSettingsAndKeepsTheRest) {
  sprofile::SprofilePtr first = systemProfile();
  ProfilePtr p = ImportSystemProfile(first);
  p->SplitTunnel = true;
  p->Autostart = true;
  // Puts the record in the state it has when Start syncs it: "connecting" and running. The update
  // must not disturb either.
  TestAccess::Publish(*p, {"connecting", 0, "", ""});
  TestAccess::SetRunning(*p, true);

  sprofile::SprofilePtr refreshed = systemProfile();
  refreshed->OvpnData = "remote other.example.com 443";
  refreshed->Password = "bmV3";
  // Values that became empty must replace the old ones too: the mode goes from "wg" back to the
  // default, and both server keys are cleared.
  refreshed->LastMode = "";
  refreshed->ServerPublicKey = std::nullopt;
  refreshed->ServerBoxPublicKey = "";
  refreshed->TokenTtl = 5;
  UpdateSystemProfile(*p, refreshed);

  EXPECT_EQ(p->Id, "s1");
  EXPECT_EQ(p->Data, "remote other.example.com 443");
  EXPECT_EQ(p->Password, "bmV3");
  EXPECT_EQ(p->Mode, "ovpn");
  EXPECT_EQ(p->ServerPublicKey, "");
  EXPECT_EQ(p->ServerBoxPublicKey, "");
  EXPECT_EQ(p->TokenTtl, 5);
  EXPECT_EQ(p->SystemProfile, refreshed);
  EXPECT_TRUE(p->SplitTunnel);
  EXPECT_TRUE(p->Autostart);
  EXPECT_EQ(TestAccess::Status(*p), "connecting");
  EXPECT_TRUE(TestAccess::Running(*p));
}

// The stored profile still says "sys-1" after the import has reduced the record's Id to "sys1".
// Start registers a record under its Id, so an update that copied the Id again would leave the
// record under a key that no longer matches it.
TEST(UpdateSystemProfile, KeepsTheReducedId) {
  sprofile::SprofilePtr s = systemProfile();
  s->Id = "sys-1";
  ProfilePtr p = ImportSystemProfile(s);
  ASSERT_EQ(p->Id, "sys1");
  UpdateSystemProfile(*p, s);
  EXPECT_EQ(p->Id, "sys1");
}

}  // namespace
}  // namespace quorin::profile
