#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "service/errortypes/errortypes.h"
#include "service/handlers/testing_helpers.h"

namespace quorin::handlers {
namespace {

using ::testing::HasSubstr;
using testing::ApiTest;
using testing::ErrorLog;
using testing::kKey;

using Fields = std::vector<std::pair<std::string, std::string>>;

web::Request requestWith(const Fields& fields) {
  web::Request r;
  for (const auto& [name, value] : fields) r.headers.emplace_back(name, value);
  return r;
}

const Fields kValid = {{"User-Agent", "quorin"}, {"Auth-Key", kKey}};

// The additions go behind the valid fields, so a second User-Agent added here is not the first
// value found.
Fields validWith(Fields more) {
  Fields f = kValid;
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

TEST(AuthTest, RefusesBrowserHeadersOtherAgentsAndWrongKeys) {
  auth::Key = kKey;
  struct Case {
    std::string name;
    Fields fields;
    bool admitted;
  };
  // Origin and Referer refuse a request when any of their values is non-empty, whatever its
  // position. User-Agent and Auth-Key are judged by their first value: quorin followed by curl
  // passes, curl followed by quorin does not. Names match in any case, values exactly. Replacing
  // the last character of a 64-character key keeps its size, so the comparison of the bytes has to
  // refuse it.
  const Case cases[] = {
      {"valid", kValid, true},
      {"names in any case", {{"user-agent", "quorin"}, {"AUTH-KEY", kKey}}, true},
      {"empty origin", validWith({{"Origin", ""}}), true},
      {"origin", validWith({{"Origin", "http://x"}}), false},
      {"empty origin then one", validWith({{"Origin", ""}, {"origin", "http://x"}}), false},
      {"origin then empty one", validWith({{"Origin", "http://x"}, {"Origin", ""}}), false},
      {"empty referer", validWith({{"Referer", ""}}), true},
      {"referer", validWith({{"Referer", "http://x/"}}), false},
      {"empty referer then one", validWith({{"Referer", ""}, {"Referer", "http://x/"}}), false},
      {"agent in other case", {{"User-Agent", "Quorin"}, {"Auth-Key", kKey}}, false},
      {"agent with version", {{"User-Agent", "quorin/1.0"}, {"Auth-Key", kKey}}, false},
      {"no agent", {{"Auth-Key", kKey}}, false},
      {"first agent counts", validWith({{"User-Agent", "curl"}}), true},
      {"other agent first", {{"User-Agent", "curl"}, {"User-Agent", "quorin"}, {"Auth-Key", kKey}}, false},
      {"key with one more character", {{"User-Agent", "quorin"}, {"Auth-Key", kKey + "x"}}, false},
      {"key one character short", {{"User-Agent", "quorin"}, {"Auth-Key", kKey.substr(1)}}, false},
      {"key differing at the end", {{"User-Agent", "quorin"}, {"Auth-Key", kKey.substr(0, 63) + "2"}}, false},
      {"no key", {{"User-Agent", "quorin"}}, false},
      {"empty key", {{"User-Agent", "quorin"}, {"Auth-Key", ""}}, false},
      {"wrong key first", {{"User-Agent", "quorin"}, {"Auth-Key", "x"}, {"Auth-Key", kKey}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Admit(requestWith(c.fields)), c.admitted);
    bool ran = false;
    // The second handler stands in for a route and runs only if Auth calls Next.
    web::Context ctx(requestWith(c.fields), {Auth, [&](web::Context&) { ran = true; }});
    ctx.Next();
    EXPECT_EQ(ran, c.admitted);
    // Nothing in this chain sets a status for an admitted request, so 200 is the response's
    // default.
    EXPECT_EQ(ctx.response.status, c.admitted ? 200 : 401);
    EXPECT_EQ(ctx.response.body, "");
  }
}

// With the key cleared, an absent and an empty Auth-Key both equal it in size and content. The
// test for an empty key in keyMatches is what refuses them.
TEST(AuthTest, KeyThatWasNeverSetMatchesNothing) {
  auth::Key.clear();
  EXPECT_FALSE(Admit(requestWith({{"User-Agent", "quorin"}})));
  EXPECT_FALSE(Admit(requestWith({{"User-Agent", "quorin"}, {"Auth-Key", ""}})));
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// A reply without a blank line is returned whole, so it shows up in the failed comparison and does
// not pass for an empty body.
std::string bodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}

class RoutesTest : public ApiTest {
 protected:
  // The extra handlers are added before Serve, so they are in place when the first request
  // arrives.
  void SetUp() override {
    ApiTest::SetUp();
    Routes().Handle("GET", "/panic", [](web::Context&) { throw std::runtime_error("boom"); });
    // The exception carries an error of its own, whose message is logged in place of a description
    // of the exception.
    Routes().Handle("GET", "/panicError", [](web::Context&) {
      throw errortypes::Panic(errortypes::New<errortypes::StackError>("handler: Broken state"));
    });
    // Status and body are out before the throw, so the 500 set by Recovery no longer changes what
    // the client gets.
    Routes().Handle("GET", "/begunThenPanic", [](web::Context& c) {
      c.Status(202);
      c.Write("begun");
      throw std::runtime_error("late");
    });
    Routes().Handle("POST", "/bad", [](web::Context& c) {
      utils::AbortWithError(c, 400, errortypes::New<errortypes::StackError>("handler: Bind error"));
    });
    Serve();
  }
};

// Status line, body and Error entries of requests as a client sends them.
TEST_F(RoutesTest, KeyNotFoundRedirectsAndHandlerFailures) {
  const std::string noKey = "-H 'User-Agent: quorin'";
  struct Case {
    std::string args;
    std::string headers;
    std::string status;
    std::string body;
    std::vector<std::string> logged;
  };
  // An unknown path without a key gives 401 and not 404, so a caller without the key cannot learn
  // which routes exist. Redirects for a trailing slash need no headers at all: 301 for GET, and
  // 307 for POST, which makes the client repeat the method and body. Curl's form 'Origin;' sends
  // the header with an empty value. The space after the agent's name is gone by the time it is
  // compared.
  const Case cases[] = {
      {"http://x/nothing", noKey, "HTTP/1.1 401 Unauthorized", "", {}},
      {"-X POST http://x/wakeup", noKey, "HTTP/1.1 401 Unauthorized", "", {}},
      {"http://x/nothing", ApiTest::ValidHeaders(), "HTTP/1.1 404 Not Found", "404 page not found", {}},
      {"http://x/wakeup", ApiTest::ValidHeaders(), "HTTP/1.1 404 Not Found", "404 page not found", {}},
      {"http://x/nothing", ApiTest::ValidHeaders() + " -H 'Origin: app://x'", "HTTP/1.1 401 Unauthorized", "", {}},
      {"http://x/nothing", ApiTest::ValidHeaders() + " -H 'Origin;' -H 'Origin: app://x'",
       "HTTP/1.1 401 Unauthorized", "", {}},
      {"http://x/nothing", "-H 'User-Agent: quorin ' -H 'Auth-Key: " + kKey + "'", "HTTP/1.1 404 Not Found",
       "404 page not found", {}},
      {"http://x/events/", "", "HTTP/1.1 301 Moved Permanently", "", {}},
      {"-X POST http://x/wakeup/", "", "HTTP/1.1 307 Temporary Redirect", "", {}},
      {"http://x/panic", ApiTest::ValidHeaders(), "HTTP/1.1 500 Internal Server Error", "",
       {"handlers: Handler panic: boom"}},
      {"http://x/panicError", ApiTest::ValidHeaders(), "HTTP/1.1 500 Internal Server Error", "",
       {"handlers: Handler panic: handler: Broken state"}},
      {"http://x/begunThenPanic", ApiTest::ValidHeaders(), "HTTP/1.1 202 Accepted", "begun",
       {"handlers: Handler panic: late"}},
      {"-X POST http://x/bad", ApiTest::ValidHeaders(), "HTTP/1.1 400 Bad Request", "400 Bad Request",
       {"handlers: Handler error: handler: Bind error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers + " " + c.args);
    // The log is shared by all cases, so what an earlier request left must go first.
    ErrorLog::Get().Clear();
    const std::string reply = Curl(c.args, c.headers);
    EXPECT_EQ(statusLine(reply), c.status);
    EXPECT_EQ(bodyOf(reply), c.body);
    std::vector<std::string> logged;
    // Only the first line of each entry: a stack follows.
    for (const std::string& entry : ErrorLog::Get().Entries()) logged.push_back(entry.substr(0, entry.find('\n')));
    EXPECT_EQ(logged, c.logged);
  }
  EXPECT_THAT(Curl("http://x/events/"), HasSubstr("Location: /events\r\n"));
}

}  // namespace
}  // namespace quorin::handlers
