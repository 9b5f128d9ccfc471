// The system profile routes, and the binding of the token routes, through
// curl on the API socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/handlers/routes_testing.h"
#include "service/sprofile/sprofile.h"

namespace quorin::handlers {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ApiRoutesTest;
using testing::ExpectReply;
using testing::kJson;
using testing::kNull;
using testing::kText;
using testing::LoggedError;
using testing::Reply;
using utils::testing_helpers::ModeOf;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::WriteText;

const std::string kDir = "/var/lib/quorin-client/profiles/";

// Lies inside kDir, so a test that removes both must remove this one first: rmdir takes only an
// empty directory.
const std::string kImported = "/var/lib/quorin-client/profiles/temp";

// An empty profiles directory and a missing one must give the same reply. A listing that treated
// the missing directory as a read failure would answer 500 in the second call.
TEST_F(ApiRoutesTest, ListingWithoutSystemProfilesIsAnEmptyList) {
  ExpectReply(Call("GET", "/sprofile"), 200, kJson, "[]");
  ASSERT_EQ(::rmdir(kImported.c_str()), 0);
  ASSERT_EQ(::rmdir(kDir.c_str()), 0);
  ExpectReply(Call("GET", "/sprofile"), 200, kJson, "[]");
}

TEST_F(ApiRoutesTest, PutStoresTheStoredFieldsActiveAndTakesNoneOfTheOthers) {
  // The body mixes fields that are kept with ones that must not be: state, split_tunnel, conf_path
  // and autostart are overwritten after binding, and password is no bound field, so it is skipped
  // without failing the request.
  const Reply put = Call("PUT", "/sprofile",
                         R"({"id":"ab-12","name":"N","state":false,"last_mode":"wg","split_tunnel":true,)"
                         R"("conf_path":"/x.ovpn","autostart":true,"password":"pw","token_ttl":30,)"
                         R"("sync_hosts":["https://a"],"server_public_key":null,"ovpn_data":"<ca>\n"})");
  const std::string view =
      R"({"id":"ab12","name":"N","state":true,"last_mode":"wg","organization_id":"","organization":"",)"
      R"("server_id":"","server":"","user_id":"","user":"","pre_connect_msg":"","password_mode":"","token":false,)"
      R"("token_ttl":30,"disable_reconnect":false,"sync_hosts":["https://a"],"sync_hash":"","sync_secret":"",)"
      R"("sync_token":"","server_public_key":null,"server_box_public_key":"","ovpn_data":"\u003cca\u003e\n"})";
  ExpectReply(put, 200, kJson, view);
  // The fields the view leaves out can be checked only in the file, whose name shows the reduced
  // id.
  const std::string file = ReadAll(kDir + "ab12.conf");
  EXPECT_THAT(file, AllOf(HasSubstr(R"("split_tunnel":false,"conf_path":"")"),
                          HasSubstr(R"("password":"","autostart":false})")));

  // The listing reloads: a new id is inactive until it is activated.
  const Reply listed = Call("GET", "/sprofile");
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, StartsWith(R"([{"id":"ab12","name":"N","state":false,)"));
}

TEST_F(ApiRoutesTest, PutOfAStoredIdReplacesItWithAnEmptyPassword) {
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"s1","name":"old"})").status, 200);
  // The PUT alone leaves s1 out of the cache; this listing loads it before it is activated.
  ASSERT_EQ(Call("GET", "/sprofile").status, 200);
  ASSERT_EQ(sprofile::Activate("s1", "ovpn", "pw"), nullptr);
  ASSERT_THAT(ReadAll(kDir + "s1.conf"), HasSubstr(R"("password":"pw")"));

  // The second PUT builds a new record, so the password written by the activation is gone from the
  // file, while the active state survives the reload of the next listing.
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"s1","name":"new"})").status, 200);
  EXPECT_THAT(ReadAll(kDir + "s1.conf"), AllOf(HasSubstr(R"("name":"new")"), HasSubstr(R"("password":"")")));
  EXPECT_THAT(Call("GET", "/sprofile").body, HasSubstr(R"("name":"new","state":true)"))
      << "the id keeps the active state it had";
}

TEST_F(ApiRoutesTest, DeleteRemovesTheFilesOfAStoredIdAndAnswersNullForAnyId) {
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"s1"})").status, 200);
  WriteText(kDir + "s1.log", "line\n");
  WriteText(kDir + "s1.log.1", "older\n");
  // The id "s-1" reduces to "s1", so the files written above are the ones removed.
  ExpectReply(Call("DELETE", "/sprofile", R"({"id":"s-1","data":"ignored"})"), 200, kJson, kNull);
  EXPECT_NE(::access((kDir + "s1.conf").c_str(), F_OK), 0);
  EXPECT_NE(::access((kDir + "s1.log").c_str(), F_OK), 0);
  EXPECT_EQ(::access((kDir + "s1.log.1").c_str(), F_OK), 0) << "the older log stays";
  ExpectReply(Call("GET", "/sprofile"), 200, kJson, "[]");
  // An id that was never stored gets the same reply, so a client can repeat a delete.
  ExpectReply(Call("DELETE", "/sprofile", R"({"id":"nobody"})"), 200, kJson, kNull);
}

// The steps build on each other: 404 while s1 is not cached, 500 once it is cached but has no log
// file, then an empty text after the clearing has created the file.
TEST_F(ApiRoutesTest, LogIsFoundInTheCacheOnlyAndSentAsItsBytes) {
  ASSERT_EQ(Call("PUT", "/sprofile", R"({"id":"s1"})").status, 200);
  // Not cached before a reload.
  ExpectReply(Call("GET", "/sprofile/s1/log"), 404, kText, "404 Not Found");
  EXPECT_TRUE(Logged(0).empty()) << "a 404 attaches nothing";

  ASSERT_EQ(Call("GET", "/sprofile").status, 200);
  // No log yet.
  ExpectReply(Call("GET", "/sprofile/s1/log"), 500, kText, "500 Internal Server Error");
  // Error entries can arrive after the reply went out, so the check waits for one instead of
  // reading the record at once.
  EXPECT_THAT(Logged(1), ElementsAre(LoggedError("sprofile: Failed to read log file")));

  ExpectReply(Call("DELETE", "/sprofile/s1/log"), 200, kJson, kNull);
  ExpectReply(Call("GET", "/sprofile/s1/log"), 200, kText, "");
  // Markup, quotes, a control byte and 0xff, which is not valid UTF-8, would show any escaping or
  // re-encoding of the log. The space after \xff ends the hex escape; a hex digit there would be
  // read as part of it.
  const std::string bytes = "first <line> & \"quoted\"\n\x01\xff last";
  WriteText(kDir + "s1.log", bytes);
  // The parameter is decoded.
  ExpectReply(Call("GET", "/sprofile/s%31/log"), 200, kText, bytes);
}

// A missing log is created with mode 0600, while an existing one is emptied in place and keeps its
// mode. The older log is not touched.
TEST_F(ApiRoutesTest, ClearingTheLogOfAnyIdLeavesAnEmptyFile) {
  ExpectReply(Call("DELETE", "/sprofile/nobody/log"), 200, kJson, kNull);
  EXPECT_EQ(ReadAll(kDir + "nobody.log"), "");
  EXPECT_EQ(ModeOf(kDir + "nobody.log"), 0600u);

  WriteText(kDir + "kept.log", "text");
  // A mode other than 0600 tells a file that was emptied from one that was deleted and made anew.
  ASSERT_EQ(::chmod((kDir + "kept.log").c_str(), 0644), 0);
  WriteText(kDir + "kept.log.1", "older");
  ExpectReply(Call("DELETE", "/sprofile/kept/log"), 200, kJson, kNull);
  EXPECT_EQ(ReadAll(kDir + "kept.log"), "");
  EXPECT_EQ(ModeOf(kDir + "kept.log"), 0644u);
  EXPECT_EQ(ReadAll(kDir + "kept.log.1"), "older");
}

TEST_F(ApiRoutesTest, IdsWithoutAnyLetterOrDigitAre400) {
  // Every id here reduces to nothing: "-._" in the body, "--" in the path, and "%2F%2E", which
  // decodes to "/." only after the route has matched, so its slash does not split the segment. The
  // log routes are sent the body too but take the id from the path.
  const std::pair<const char*, const char*> requests[] = {
      {"PUT", "/sprofile"}, {"DELETE", "/sprofile"}, {"GET", "/sprofile/--/log"}, {"DELETE", "/sprofile/--/log"},
      {"GET", "/sprofile/%2F%2E/log"}};
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // Entries of the previous request would otherwise satisfy the wait and break the exact match
    // below.
    testing::ErrorLog::Get().Clear();
    ExpectReply(Call(method, path, R"({"id":"-._"})"), 400, kText, "400 Bad Request");
    EXPECT_THAT(Logged(1), ElementsAre(LoggedError("handler: Invalid profile ID")));
  }
  // An empty id that reached the store would have made a file named just ".log".
  EXPECT_NE(::access((kDir + ".log").c_str(), F_OK), 0);
}

// Failures of the store itself: a profiles directory that is no directory.
TEST_F(ApiRoutesTest, StoreFailuresAre500WithTheirErrors) {
  // Unlike a missing directory, which lists as empty, a plain file at that path makes reading it,
  // creating it and creating a file below it all fail.
  ASSERT_EQ(::rmdir(kImported.c_str()), 0);
  ASSERT_EQ(::rmdir(kDir.c_str()), 0);
  WriteText("/var/lib/quorin-client/profiles", "not a directory");
  // The error texts are beginnings only; what follows them in the log is left open.
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    std::string error;
  } cases[] = {
      {"GET", "/sprofile", std::nullopt, "sprofile: Failed to read profiles directory"},
      {"PUT", "/sprofile", R"({"id":"s1"})", "utils: Failed to mkdir /var/lib/quorin-client/profiles"},
      {"DELETE", "/sprofile/s1/log", std::nullopt, "utils: Failed to create '/var/lib/quorin-client/profiles/s1.log'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    testing::ErrorLog::Get().Clear();
    ExpectReply(Call(c.method, c.path, c.body), 500, kText, "500 Internal Server Error");
    auto logged = Logged(1);
    // Stops the test when the wait ran out without an entry, as logged[0] would then read past the
    // end.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], StartsWith("handlers: Handler error: " + c.error));
  }
}

// The bind failure of each body route: the decoder's error, then the
// route's own wrapping it; neither quotes the body.
TEST_F(ApiRoutesTest, BodiesThatDoNotBindAre400WithBothErrorsLogged) {
  // Each body breaks one field's type, and those with fields also carry "s3cret", so an error that
  // quoted the input would be noticed. A number such as 1.5 is refused for an integer field, not
  // rounded. The empty text is still a body that is sent, unlike std::nullopt, and fails in the
  // decoder before any field is bound.
  const struct {
    const char* method;
    const char* path;
    std::string body;
    std::string decoderError;
  } cases[] = {
      {"PUT", "/sprofile", R"({"sync_secret":"s3cret","sync_hosts":"x"})",
       R"(json: cannot bind string into "sync_hosts" of type list of text)"},
      {"PUT", "/sprofile", R"({"sync_secret":"s3cret","state":"yes"})",
       R"(json: cannot bind string into "state" of type boolean)"},
      {"DELETE", "/sprofile", R"({"password":"s3cret","token_ttl":1.5})",
       R"(json: cannot bind number into "token_ttl" of type integer)"},
      {"PUT", "/token", R"({"server_public_key":"s3cret","ttl":"60"})",
       R"(json: cannot bind string into "ttl" of type integer)"},
      {"PUT", "/token", "", "json: unexpected end of input"},
      {"DELETE", "/token", R"({"profile":["s3cret"]})", R"(json: cannot bind array into "profile" of type text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    testing::ErrorLog::Get().Clear();
    ExpectReply(Call(c.method, c.path, c.body), 400, kText, "400 Bad Request");
    // One failed request logs two entries in a fixed order: bindBody attaches the decoder's error,
    // then bindRequest attaches its own error wrapping it. The first is compared whole, the second
    // only by its beginning, because a stack follows.
    auto logged = Logged(2);
    EXPECT_THAT(logged, ElementsAre("handlers: Handler error: " + c.decoderError,
                                    LoggedError("handler: Bind error\n" + c.decoderError)));
    for (const std::string& entry : logged) EXPECT_THAT(entry, Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace quorin::handlers
