// The profile routes' replies and logged errors, through curl on the API
// socket, and the start of saved imported profiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/handlers/imported.h"
#include "service/handlers/routes_testing.h"
#include "service/profile/profile.h"
#include "service/sprofile/sprofile.h"

namespace quorin::handlers {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::kJson;
using testing::kNull;
using testing::kText;
using testing::Reply;
using testing::ApiRoutesTest;
using testing::ExpectReply;
using errortypes::ParseError;
using utils::testing_helpers::ExpectError;
using utils::testing_helpers::ReadAll;

// The path of the imported profile file of id, its directory made as at
// start-up.
std::string Imported(const std::string& id) { return utils::GetPrflTempFilesPath() + "/" + id; }

// Existence is all that is tested, so a directory at the path counts too.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

profileData Saved(std::string id, std::string mode = "", std::string password = "") {
  profileData d;
  d.Id = std::move(id);
  d.Mode = std::move(mode);
  d.Password = std::move(password);
  return d;
}

// With no profiles the listing is an empty object, not null, and the overall status is
// disconnected.
TEST_F(ApiRoutesTest, ReadOnlyRoutesWithNothingRegistered) {
  ExpectReply(Call("GET", "/ping"), 200, kText, "");
  ExpectReply(Call("GET", "/profile"), 200, kJson, "{}");
  ExpectReply(Call("GET", "/status"), 200, kJson, R"({"status":"disconnected"})");
}

// Every way a body can fail to bind, on each body route: 400, and the
// decoder's error logged first, never quoting the body's secrets.
TEST_F(ApiRoutesTest, BodiesThatDoNotBindAre400WithTheDecodersErrorLoggedFirst) {
  struct Body {
    // An absent value sends no body at all, which yields the same error as JSON that breaks off
    // early.
    std::optional<std::string> text;
    std::string decoderError;
  };
  // Most of these bodies carry a password, so that the logged errors can be searched for it. In
  // the one with trailing text, the object takes 21 bytes and a space follows, so the stray x is
  // byte 23, counted from 1.
  const Body bodies[] = {
      {std::nullopt, "json: unexpected end of input"},
      {R"({"password":"s3cret","token_ttl":"5"})", R"(json: cannot bind string into "token_ttl" of type integer)"},
      {R"({"password":"s3cret","id":5})", R"(json: cannot bind number into "id" of type text)"},
      {R"({"password":"s3cret",)", "json: unexpected end of input"},
      {R"({"password":"s3cret"} x)", "json: syntax error at byte 23"},
      {R"(["s3cret"])", "json: cannot bind array into an object"},
  };
  struct Route {
    std::string method, path;
    bool wrapped;  // the start routes wrap the decoder's error, the stop routes repeat it
  };
  const Route routes[] = {
      {"POST", "/profile", true}, {"POST", "/profileStart", true}, {"DELETE", "/profile", false},
      {"POST", "/profileStop", false}};
  for (const Route& route : routes) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(route.method + " " + route.path + " " + body.text.value_or("(none)"));
      testing::ErrorLog::Get().Clear();
      ExpectReply(Call(route.method, route.path, body.text), 400, kText, "400 Bad Request");
      const std::string first = "handlers: Handler error: " + body.decoderError;
      // Two entries are expected for each request: one from the abort in bindBody, and one that
      // its caller attaches afterwards.
      auto logged = Logged(2);
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[0], first);
      if (route.wrapped) {
        EXPECT_THAT(logged[1], StartsWith("handlers: Handler error: handler: Bind error\n" + body.decoderError + "\n"));
      } else {
        EXPECT_EQ(logged[1], first);
      }
      for (const std::string& entry : logged) EXPECT_THAT(entry, Not(HasSubstr("s3cret")));
    }
  }
  // None of the 24 requests, four routes with six bodies each, may have registered a profile.
  EXPECT_TRUE(profile::GetProfiles().empty());
}

TEST_F(ApiRoutesTest, IdWithoutAnyLetterOrDigitIs400AndChangesNothing) {
  // Each string is split at its space into method and path. The path has to be copied out before
  // the method is cut short.
  for (const char* route : {"POST /profile", "POST /profileStart", "DELETE /profile", "POST /profileStop"}) {
    SCOPED_TRACE(route);
    std::string method = route, path = method.substr(method.find(' ') + 1);
    method.resize(method.find(' '));
    testing::ErrorLog::Get().Clear();
    // The id -- is reduced to nothing. Autostart is on so that a request which got past the id
    // check would leave a profile or a saved file for the checks below to find.
    ExpectReply(Call(method, path, R"({"id":"--","autostart":true,"data":"client\n"})"), 400, kText,
                "400 Bad Request");
    EXPECT_THAT(Logged(1), ElementsAre(testing::LoggedError("handler: Invalid profile ID")));
  }
  EXPECT_TRUE(profile::GetProfiles().empty());
  EXPECT_FALSE(Exists(Imported("--")));
}

// Stopping or deleting an id that nobody registered is no error: the lookup finds nothing, a
// missing file is ignored, and the reply is the usual null.
TEST_F(ApiRoutesTest, StopsOfUnknownIdsAnswerNullAndDeleteRemovesItsImportedFile) {
  ExpectReply(Call("POST", "/profileStop", R"({"id":"nobody"})"), 200, kJson, kNull);
  ExpectReply(Call("DELETE", "/profile", R"({"id":"nobody"})"), 200, kJson, kNull);

  ASSERT_EQ(saveImportedProfile(Imported("saved"), Saved("saved")), nullptr);
  ExpectReply(Call("POST", "/profileStop", R"({"id":"saved"})"), 200, kJson, kNull);
  EXPECT_TRUE(Exists(Imported("saved"))) << "a stop leaves the file";
  // The id is reduced before the path is built, so sa-ved removes the file named saved.
  ExpectReply(Call("DELETE", "/profile", R"({"id":"sa-ved"})"), 200, kJson, kNull);
  EXPECT_FALSE(Exists(Imported("saved")));
}

// Without autostart this route merely stops what is already registered, so a new id is neither
// started nor saved.
TEST_F(ApiRoutesTest, ProfilePostWithoutAutostartLeavesNothingBehind) {
  ExpectReply(Call("POST", "/profile", R"({"id":"p1","data":"client\n","split_tunnel":true})"), 200, kJson, kNull);
  EXPECT_TRUE(profile::GetProfiles().empty());
  EXPECT_FALSE(Exists(Imported("p1")));
}

// The "state" that GET /sprofile lists for the first system profile.
bool ListedActive(const Reply& listing) {
  // Reads the first entry alone, so it suits tests that store a single system profile.
  return json::Value::parse(listing.body).at(0).at("state").get<bool>();
}

// A system profile's id only activates or deactivates it: no connection is
// built, and no imported file is written or removed.
TEST_F(ApiRoutesTest, SystemProfileIdsAreOnlyActivatedAndDeactivated) {
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"sys1","name":"S"})").status, 200);
  EXPECT_FALSE(ListedActive(Call("GET", "/sprofile"))) << "stored, not yet active";

  // The id sys-1 becomes sys1 before the lookup and so finds the system profile. Autostart and
  // data would otherwise build a connection and save a file.
  ExpectReply(Call("POST", "/profileStart",
                   R"({"id":"sys-1","mode":"wg","password":"pw","autostart":true,"data":"client\n"})"),
              200, kJson, kNull);
  EXPECT_TRUE(ListedActive(Call("GET", "/sprofile")));
  // Mode and password from the request are handed to the activation and end up in the system
  // profile's own file.
  EXPECT_THAT(ReadAll("/var/lib/quorin-client/profiles/sys1.conf"),
              AllOf(HasSubstr(R"("last_mode":"wg")"), HasSubstr(R"("password":"pw")")));
  EXPECT_FALSE(Exists(Imported("sys1")));

  // This file is a marker: a delete that went on past the system profile's branch would remove it.
  ASSERT_EQ(saveImportedProfile(Imported("sys1"), Saved("sys1")), nullptr);
  ExpectReply(Call("POST", "/profileStop", R"({"id":"sys1"})"), 200, kJson, kNull);
  EXPECT_FALSE(ListedActive(Call("GET", "/sprofile")));
  // This route activates a system profile just as the start route does, since both share their
  // first steps.
  ExpectReply(Call("POST", "/profile", R"({"id":"sys1","mode":"ovpn","autostart":true})"), 200, kJson, kNull);
  EXPECT_TRUE(ListedActive(Call("GET", "/sprofile")));
  ExpectReply(Call("DELETE", "/profile", R"({"id":"sys1"})"), 200, kJson, kNull);
  EXPECT_FALSE(ListedActive(Call("GET", "/sprofile")));
  EXPECT_TRUE(Exists(Imported("sys1"))) << "a system profile's delete keeps the imported file";
  EXPECT_TRUE(profile::GetProfiles().empty());
}

// A system profile that is cached but whose file can no longer be written.
void CacheUnwritableSystemProfile(const std::string& id) {
  const std::string file = "/var/lib/quorin-client/profiles/" + id + ".conf";
  // The profile has to be in the cache before its file is taken away, because the lookup by id
  // must still succeed afterwards.
  ASSERT_EQ(sprofile::Reload(false), nullptr);
  ASSERT_NE(sprofile::Get(id), nullptr);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A directory under the file's name makes writing fail even for root, whom permission bits would
  // not stop.
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
}

TEST_F(ApiRoutesTest, FailedActivationIs500WithItsError) {
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"sys1"})").status, 200);
  CacheUnwritableSystemProfile("sys1");
  // The service start reads an imported file first. Without this one it would fail at loading and
  // not reach the activation.
  ASSERT_EQ(saveImportedProfile(Imported("sys1"), Saved("sys1")), nullptr);
  for (const char* path : {"/profileStart", "/profile"}) {
    SCOPED_TRACE(path);
    testing::ErrorLog::Get().Clear();
    ExpectReply(Call("POST", path, R"({"id":"sys1"})"), 500, kText, "500 Internal Server Error");
    auto logged = Logged(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], StartsWith("handlers: Handler error: "));
  }
  // The service start reports its own message with the id and leaves out the cause that the routes
  // pass on.
  ExpectError<ParseError>(ProfileStartByService("sys1"), "handler: Failed to activate sprofile ID: sys1");
}

TEST_F(ApiRoutesTest, ServiceStartOfAFileThatDoesNotLoadOrNamesNoIdFails) {
  ExpectError<ParseError>(ProfileStartByService("missing"), "handler: Failed to load saved profile");
  // Forty letters x are no saved profile. The error is the same as for a missing file, so callers
  // cannot tell the two apart.
  utils::testing_helpers::WriteText(Imported("garbled"), std::string(40, 'x'));
  ExpectError<ParseError>(ProfileStartByService("garbled"), "handler: Failed to load saved profile");
  // The file itself loads and holds the usable id p1, but the id is taken from the file's name,
  // which is reduced to nothing.
  ASSERT_EQ(saveImportedProfile(Imported("--"), Saved("p1")), nullptr);
  ExpectError<ParseError>(ProfileStartByService("--"), "handler: Invalid profile ID");
  EXPECT_TRUE(profile::GetProfiles().empty());
}

TEST_F(ApiRoutesTest, ServiceStartOfASystemProfilesFileActivatesItUnderTheFileName) {
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"sys1"})").status, 200);
  ASSERT_EQ(Call("GET", "/sprofile").status, 200);
  // The stored id other is overridden by the file's name, while the stored mode and password are
  // used for the activation.
  ASSERT_EQ(saveImportedProfile(Imported("sys1"), Saved("other", "wg", "pw")), nullptr);
  EXPECT_EQ(ProfileStartByService("sys1"), nullptr);
  EXPECT_TRUE(ListedActive(Call("GET", "/sprofile")));
  EXPECT_THAT(ReadAll("/var/lib/quorin-client/profiles/sys1.conf"),
              AllOf(HasSubstr(R"("last_mode":"wg")"), HasSubstr(R"("password":"pw")")));
  // Activation by the service registers no connection either.
  EXPECT_TRUE(profile::GetProfiles().empty());
}

}  // namespace
}  // namespace quorin::handlers
