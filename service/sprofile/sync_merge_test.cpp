/*
 * Checks the signature, the path encoding, the merge rules and what an update does to a profile
 * and its file. The table tests call syncPath and mergeSyncConf directly. The SyncUpdate tests
 * start from storedProfile, call syncUpdate with a received text and compare encoded records, so a
 * change to a field that should have stayed shows as well. No server is needed: the one test that
 * goes through Sync fails before a connection is made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "service/sprofile/internal.h"
#include "service/sprofile/sprofile.h"
#include "service/sprofile/sync_internal.h"
#include "service/sprofile/testing_helpers.h"

namespace quorin::sprofile {
namespace {

using namespace testing_helpers;
namespace fs = std::filesystem;

// The text has the form that signedRequest signs. The fixed answer catches a change of the digest,
// the Base64 alphabet or the padding.
TEST(SyncSignature, KnownAnswer) {
  EXPECT_EQ(
      syncSignature("secret", "tok123&1700000000&abcdefghijklmnopqrstuvwxyzABCDEF&GET&/key/sync/org1/user1/srv1/hash1"),
      "4OX/Ntyx8FFx7+uJBsw8EEcK4rBYzEmAYYwF94GRtlWEce2ndwLqAsEqPt6adgtWEib0jGZr4M/uhZVJRJ2WuA==");
}

// Covers separators, elements made of dots only, text that already looks encoded and bytes outside
// ASCII. Empty identifiers keep their slashes, so the number of elements stays the same.
TEST(SyncPath, IdentifiersCannotLeaveTheirElement) {
  struct Case {
    std::string org, user, server, hash, path;
  } cases[] = {
      {"org1", "user1", "srv1", "hash1", "/key/sync/org1/user1/srv1/hash1"},
      {"A-z_0.9~", "", "", "", "/key/sync/A-z_0.9~///"},
      {"a/b", "..", "x?y#z", "with blank", "/key/sync/a%2Fb/%2E%2E/x%3Fy%23z/with%20blank"},
      {".", "...", "a..b", "%2F\xc3\xbc", "/key/sync/%2E/%2E%2E%2E/a..b/%252F%C3%BC"},
  };
  for (const Case& c : cases) {
    Sprofile s;
    s.OrganizationId = c.org;
    s.UserId = c.user;
    s.ServerId = c.server;
    s.SyncHash = c.hash;
    EXPECT_EQ(syncPath(s), c.path);
  }
}

TEST(SyncMerge, TextRules) {
  // Stored in the order key, cert, tls-auth, the reverse of the output order, so the expected text
  // proves that the merge sets the order. The last block has no line feed; the merge adds it.
  const std::string credentials =
      "<key>\nKEY\n</key>\n<cert>\nOLD CERT\n</cert>\nkey-direction 0\n<tls-auth>\nTA\n</tls-auth>";
  // For settings, {} means that no block was opened, while the text "{}" is a block that was
  // opened and closed without content. For ovpn, "client\nremote a\n" splits into three lines, the
  // last one empty, and each gets a line feed, hence the two at the end.
  struct Case {
    const char* name;
    std::string old, data, ovpn;
    std::optional<std::string> settings;
  } cases[] = {
      {"a final line feed gives an empty last line", "", "client\nremote a\n", "client\nremote a\n\n", {}},
      {"a last line without line feed gets one", "", "client", "client\n", {}},
      {"user variables are the last stored ones",
       "setenv UV_ID 1\nsetenv UV_NAME Al\r\nsetenv UV_ID 2\n",
       "setenv UV_ID srv\nremote x\nsetenv UV_NAME srv",
       "setenv UV_ID 2\nremote x\nsetenv UV_NAME Al\r\n",
       {}},
      {"without stored user variables the server's become empty lines",
       "client",
       "setenv UV_ID srv\nsetenv UV_NAME srv",
       "\n\n",
       {}},
      {"a stored key direction adds direction 1", "key-direction 0", "client", "client\nkey-direction 1\n", {}},
      {"a received key direction stays alone",
       "key-direction 0",
       "key-direction 0\nclient",
       "key-direction 0\nclient\n",
       {}},
      {"credential blocks follow the received text in a fixed order",
       credentials,
       "<cert>\nNEW CERT\n</cert>",
       "<cert>\nNEW CERT\n</cert>\nkey-direction 1\n<tls-auth>\nTA\n</tls-auth>\n<cert>\nOLD "
       "CERT\n</cert>\n<key>\nKEY\n</key>\n",
       {}},
      {"a block without end marker is not kept", "<key>\nKEY\n", "client", "client\n", {}},
      {"an end marker before the start marker keeps nothing",
       "</tls-auth>\n<tls-auth>\nTA\n",
       "client",
       "client\n",
       {}},
      {"the settings block leaves the text", "", "client\n#{\n#\"name\":\"N\",\n#\"token_ttl\":5\n#}\nremote x",
       "client\nremote x\n", R"({"name":"N","token_ttl":5})"},
      {"lines without # inside the block stay in the text", "setenv UV_ID 7",
       "#{\n#\"name\":\"N\"\n\nsetenv UV_ID srv\n#}", "\nsetenv UV_ID 7\n", R"({"name":"N"})"},
      {"only the first block is read", "", "#{\n#}\n#{\n#\"name\":\"x\"\n#}", "#{\n#\"name\":\"x\"\n#}\n", "{}"},
      {"an opening line with a carriage return is no block",
       "",
       "#{\r\n#\"name\":\"x\"\r\n#}\r",
       "#{\r\n#\"name\":\"x\"\r\n#}\r\n",
       {}},
      {"an unclosed block takes every later # line", "", "#{\n#\"name\":\"x\"\nremote a\n# comment", "remote a\n",
       R"({"name":"x" comment)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncMerge merged = mergeSyncConf(c.old, c.data);
    EXPECT_EQ(merged.ovpnData, c.ovpn);
    EXPECT_EQ(merged.settings, c.settings);
  }
}

// The line break in the token is found by checkHeaders, which runs before the transfer is set up,
// so the host is never contacted. The check on the text shows that the wrapped cause still names
// the header.
TEST(SyncRequest, HeaderValuesCannotAddHeaders) {
  Sprofile s;
  s.SyncHosts = std::vector<std::string>{"https://sync.test"};
  s.SyncToken = "tok\r\nX-Injected: 1";
  auto [updated, err] = s.Sync();
  EXPECT_FALSE(updated);
  ExpectError<errortypes::RequestError>(err, "sprofile: Sync profile connection error");
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("invalid header field value for \"Auth-Token\""));
}

// Every setting non-empty, so that the block's omissions show.
Sprofile storedProfile() {
  Sprofile s;
  // EXPECT_EQ rather than ASSERT_EQ, because the fatal form returns without a value and does not
  // compile in a function that returns one.
  EXPECT_EQ(unmarshalRecord(R"({"id":"p1","name":"Old","last_mode":"ovpn","organization_id":"org1",)"
                            R"("organization":"Org","server_id":"srv1","server":"Server","user_id":"user1",)"
                            R"("user":"alice","pre_connect_msg":"hi","password_mode":"otp","token":true,)"
                            R"("token_ttl":60,"disable_reconnect":true,"sync_hosts":["https://old.test"],)"
                            R"("sync_hash":"hash1","sync_secret":"secret","sync_token":"tok",)"
                            R"("server_public_key":["KEY"],"server_box_public_key":"box",)"
                            R"("ovpn_data":"client\n<cert>\nC\n</cert>\n","password":"pw"})",
                            s),
            nullptr);
  return s;
}

using SyncUpdate = StoreTest;

TEST_F(SyncUpdate, BlockSetsAllSixteenSettingsAndTheFileReadsBack) {
  Sprofile s = storedProfile();
  // The block names two of the sixteen settings, so the other fourteen must become empty. It also
  // carries keys a server may not set, such as id and sync_secret, and an unknown one; these must
  // have no effect.
  auto [updated, err] = s.syncUpdate(
      "#{\n#\"name\":\"New\",\"sync_hosts\":[\"https://new.test\"],\n"
      "#\"id\":\"other\",\"sync_secret\":\"x\",\"sync_token\":\"x\",\"password\":\"x\",\"last_mode\":\"x\",\"more\":1\n"
      "#}\nremote new.test");
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_TRUE(updated);

  // Starting from the stored profile keeps the id, secret, token, password and last mode in the
  // expectation.
  Sprofile want = storedProfile();
  want.Name = "New";
  want.SyncHosts = std::vector<std::string>{"https://new.test"};
  want.OrganizationId = want.Organization = want.ServerId = want.Server = want.UserId = want.User = "";
  want.PreConnectMsg = want.PasswordMode = want.SyncHash = want.ServerBoxPublicKey = "";
  want.Token = want.DisableReconnect = false;
  want.TokenTtl = 0;
  want.ServerPublicKey.reset();
  // The stored "client" line is gone because the received text replaces the old one; only the
  // certificate block is carried over.
  want.OvpnData = "remote new.test\n<cert>\nC\n</cert>\n";
  EXPECT_EQ(encodeRecord(s), encodeRecord(want));
  // The next request is built from the emptied identifiers, so its path has four empty elements.
  EXPECT_EQ(syncPath(s), "/key/sync////");

  // Reading the profiles again checks what the commit wrote, not just the object in memory.
  ASSERT_EQ(Reload(true), nullptr);
  auto [all, listErr] = GetAll();
  ASSERT_EQ(listErr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(encodeRecord(*all[0]), encodeRecord(s));
}

// Without a "#{" line the merge returns no settings and takeSettings is not called. An empty block
// would instead clear all sixteen.
TEST_F(SyncUpdate, WithoutBlockOnlyTheTextChanges) {
  Sprofile s = storedProfile();
  auto [updated, err] = s.syncUpdate("remote new.test");
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_TRUE(updated);
  Sprofile want = storedProfile();
  want.OvpnData = "remote new.test\n<cert>\nC\n</cert>\n";
  EXPECT_EQ(encodeRecord(s), encodeRecord(want));
  // The file is named after the id and holds the whole record as JSON, not just the configuration
  // text.
  EXPECT_EQ(ReadText(InDir("p1.conf")), json::Marshal(encodeRecord(want)));
}

TEST_F(SyncUpdate, UndecodableBlockChangesNothing) {
  // The first block yields {"name":"New" without its closing brace, the last one {"name":"a"}{},
  // which is two values. The third shows that the whole record is decoded, so a bad value matters
  // even in a key that takeSettings ignores.
  const char* blocks[] = {
      "#{\n#\"name\":\"New\"\nremote x\n",  // never closed
      "#{\n#\"token_ttl\":\"5\"\n#}\n",     // wrong type
      "#{\n#\"split_tunnel\":1\n#}\n",      // wrong type in a key that is not taken
      "#{\n#\"name\":\"a\"}{\n#}\n",        // more than one value
  };
  for (const char* block : blocks) {
    SCOPED_TRACE(block);
    Sprofile s = storedProfile();
    auto [updated, err] = s.syncUpdate(block);
    EXPECT_FALSE(updated);
    ExpectError<errortypes::ParseError>(err, "profile: Failed to parse sync conf data");
    // Holds because the block is decoded into a separate profile before anything is assigned.
    EXPECT_EQ(encodeRecord(s), encodeRecord(storedProfile()));
    // An empty directory shows that the commit was not reached.
    EXPECT_EQ(DirNames(), std::vector<std::string>{});
  }
}

TEST_F(SyncUpdate, FailedCommitKeepsTheMergeInMemoryOnly) {
  // A directory in the place of the profile's file makes the final replacement fail, after the
  // merge has been applied.
  ASSERT_EQ(::mkdir(InDir("p1.conf").c_str(), 0755), 0);
  Sprofile s = storedProfile();
  auto [updated, err] = s.syncUpdate("#{\n#\"name\":\"New\"\n#}\nremote new.test");
  EXPECT_FALSE(updated);
  ExpectError<errortypes::WriteError>(err, "sprofile: Failed to replace '" + InDir("p1.conf") + "'");
  // The merge is not rolled back: the object holds the new values although the update is reported
  // as failed.
  EXPECT_EQ(s.Name, "New");
  EXPECT_EQ(s.OvpnData, "remote new.test\n<cert>\nC\n</cert>\n");
  EXPECT_TRUE(fs::is_directory(InDir("p1.conf")));
  // Only the directory made above is left, so the failed commit leaves no temporary file behind.
  EXPECT_EQ(DirNames(), std::vector<std::string>{"p1.conf"});
}

}  // namespace
}  // namespace quorin::sprofile
