/*
 * Runs a real server on a unix-domain socket and drives it two ways: curl for whole exchanges as
 * an ordinary client sees them, and a raw client for exact bytes, bodies that never come and
 * closed connections. The tests share one route table and a gate that wants a fixed key. Together
 * they cover redirects, header and body limits, both deadlines, the connection limit, throwing
 * handlers and shutdown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <vector>

#include "lib/web/web_testing.h"

namespace quorin::web {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Handlers of /slow that have begun, so that a test knows its request is
// in progress.
std::atomic<int> slowStarted = 0;

void waitForSlowHandlers(int n) {
  for (int i = 0; i < 5000 && slowStarted < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(slowStarted, n);
}

Router routes() {
  Router r;
  r.Handle("GET", "/ping", [](Context& c) { c.Write("pong"); });
  r.Handle("POST", "/echo", [](Context& c) { c.Write(std::to_string(c.request.body.size())); });
  r.Handle("GET", "/slow", [](Context& c) {
    ++slowStarted;
    // The whole query is the sleep in milliseconds, as in "/slow?300".
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.request.query)));
    c.Write("done");
  });
  r.Handle("GET", "/throw", [](Context&) { throw std::runtime_error("handler failed"); });
  return r;
}

ServerOptions withKey(ServerOptions o = {}) {
  o.admit = [](const Request& r) { return r.Header("Auth-Key") == "k"; };
  return o;
}

// What extra adds needs its own line end, as the final "\r\n" here is the blank line that ends the
// header.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuth-Key: k\r\n" + extra + "\r\n";
}

// curl's verbose transcript and body for url on the test server's socket.
std::string curl(const TestServer& s, const std::string& args) {
  return Shell("curl -sS -v --max-time 10 --unix-socket '" + s.Path() + "' -H 'Auth-Key: k' " + args + " 2>&1");
}

class ServerTest : public ::testing::Test {
 protected:
  // The server keeps a reference to the router; as a fixture member it outlives the TestServer
  // made inside a test.
  Router router = routes();
};

TEST_F(ServerTest, AnswersRedirectsAndReusesTheConnection) {
  TestServer s(router, withKey());
  std::string out = curl(s, "http://x/ping http://x/ping");
  EXPECT_THAT(out, HasSubstr("< HTTP/1.1 200 OK"));
  // The body has no line end, so curl's next verbose line, which begins with "* ", follows it
  // directly.
  EXPECT_THAT(out, HasSubstr("pong* "));
  EXPECT_THAT(out, EndsWith("pong"));
  EXPECT_THAT(out, HasSubstr("Re-using existing connection"));

  out = curl(s, "'http://x/ping/?a=1'");
  EXPECT_THAT(out, HasSubstr("< HTTP/1.1 301 Moved Permanently"));
  EXPECT_THAT(out, HasSubstr("< Location: /ping?a=1"));
  out = curl(s, "http://x/nothing");
  EXPECT_THAT(out, HasSubstr("< HTTP/1.1 404 Not Found"));
  EXPECT_THAT(out, HasSubstr("404 page not found"));
}

// The gate runs on the header: a refused client never gets its body read.
TEST_F(ServerTest, RefusedHeaderIsAnsweredBeforeAnyBody) {
  TestServer s(router, withKey());
  Client c(s.Path());
  // The megabyte announced here is never sent, so getting a reply at all shows that the server
  // didn't wait for it.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nAuth-Key: no\r\nContent-Length: 1000000\r\n\r\n"));
  std::string reply = c.Receive();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(reply, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_TRUE(c.ClosedByPeer());
}

// Redirects run before the gate, without the key, and never read a body.
TEST_F(ServerTest, RedirectIsAnsweredOnTheHeaderBeforeTheGate) {
  TestServer s(router, withKey());
  Client c(s.Path());
  ASSERT_TRUE(c.Send("GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(c.Receive("\r\n\r\n"), AllOf(StartsWith("HTTP/1.1 301 Moved Permanently\r\n"), HasSubstr("Location: /ping\r\n")));
  // Uses the connection the first redirect left open. This one announces a body that stays unread,
  // so the server closes after answering.
  ASSERT_TRUE(c.Send("POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_THAT(c.Receive(), AllOf(StartsWith("HTTP/1.1 307 Temporary Redirect\r\n"), HasSubstr("Location: /echo\r\n")));
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, HeaderLimitIsExactHoweverTheBytesArrive) {
  TestServer s(router, withKey());
  const std::string base = get("/ping", "X-Pad: ");
  // base is 51 bytes, so pad is 4096 - 51 - 2 = 4043, and the request with extra 0 is exactly the
  // default maxHeaderBytes.
  const std::size_t pad = 4096 - base.size() - 2;  // the pad's own line end
  // 0 sends the request at once. With 1 the closing blank line can arrive split over several
  // reads; with 512 the oversized request ends in a ninth piece of a single byte.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{512}}) {
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " extra " + std::to_string(extra));
      std::string request = get("/ping", "X-Pad: " + std::string(pad + extra, 'a') + "\r\n");
      ASSERT_EQ(request.size(), 4096 + extra);
      Client c(s.Path());
      if (piece == 0) {
        ASSERT_TRUE(c.Send(request));
      } else {
        for (std::size_t at = 0; at < request.size(); at += piece) ASSERT_TRUE(c.Send(request.substr(at, piece)));
      }
      std::string reply = c.Receive("\r\n\r\n");
      if (extra == 0) {
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
      } else {
        reply += c.Receive();
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
        EXPECT_THAT(reply, HasSubstr("\r\n\r\n431 Request Header Fields Too Large"));
      }
    }
  }
}

TEST_F(ServerTest, BodiesWithAndWithoutContinueAndTheLimit) {
  TestServer s(router, withKey());
  const std::string file = ::testing::TempDir() + "body";
  Shell("head -c 2000000 /dev/zero > '" + file + "'");
  std::string out = curl(s, "--data-binary @'" + file + "' http://x/echo");
  EXPECT_THAT(out, HasSubstr("< HTTP/1.1 100 Continue"));
  EXPECT_THAT(out, HasSubstr("2000000"));
  // An empty Expect makes curl leave the header out, so the body comes without waiting for a 100.
  out = curl(s, "-H 'Expect:' --data-binary @'" + file + "' http://x/echo");
  EXPECT_THAT(out, Not(HasSubstr("100 Continue")));
  EXPECT_THAT(out, HasSubstr("2000000"));

  // 8 << 20 is 8388608, so this is one byte over the default maxBodyBytes.
  Shell("head -c 8388609 /dev/zero > '" + file + "'");
  out = curl(s, "--data-binary @'" + file + "' http://x/echo");
  EXPECT_THAT(out, HasSubstr("< HTTP/1.1 413 Payload Too Large"));
}

TEST_F(ServerTest, ReadLimitCoversTheWaitForTheNextRequest) {
  ServerOptions o = withKey();
  o.readTimeout = 300ms;
  TestServer s(router, o);
  Client c(s.Path());
  ASSERT_TRUE(c.Send(get("/ping")));
  EXPECT_THAT(c.Receive("pong"), StartsWith("HTTP/1.1 200 OK"));
  const auto start = std::chrono::steady_clock::now();
  // No second request is sent, so the wait itself runs into the 300 ms limit; the 3 s bound below
  // rules out the default of 30 s.
  EXPECT_EQ(c.Receive(), "");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A reply must arrive however long the handler took.
TEST_F(ServerTest, WriteLimitDoesNotCountTheHandlersTime) {
  ServerOptions o = withKey();
  // Far below the 500 ms the handler sleeps; the reply still arrives since writeReply starts this
  // limit only when the write begins.
  o.writeTimeout = 100ms;
  TestServer s(router, o);
  EXPECT_THAT(curl(s, "'http://x/slow?500'"), HasSubstr("done"));
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  ServerOptions o = withKey();
  o.maxConnections = 256;
  TestServer s(router, o);
  std::vector<std::unique_ptr<Client>> clients;
  // The clients stay open in the vector, so no slot comes free and 300 - 256 = 44 are turned away.
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<Client>(s.Path()));
  int served = 0, refused = 0;
  for (auto& c : clients) {
    ASSERT_TRUE(c->Connected());
    c->Send(get("/ping"));
    std::string reply = c->Receive("pong", 2s);
    if (reply.find("pong") != std::string::npos) {
      ++served;
    } else if (c->ClosedByPeer()) {
      ++refused;
    }
  }
  EXPECT_EQ(served, 256);
  EXPECT_EQ(refused, 44);
}

TEST_F(ServerTest, FailureEscapingTheChainEndsOnlyItsConnection) {
  TestServer s(router, withKey());
  Client c(s.Path());
  ASSERT_TRUE(c.Send(get("/throw")));
  // CloseNow writes no error reply, so the client sees only the end of the stream.
  EXPECT_EQ(c.Receive(), "");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_THAT(curl(s, "http://x/ping"), HasSubstr("pong"));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsBusyOnesFinish) {
  TestServer s(router, withKey());
  Client idle(s.Path());
  ASSERT_TRUE(idle.Send(get("/ping")));
  ASSERT_THAT(idle.Receive("pong"), HasSubstr("pong"));
  Client busy(s.Path());
  ASSERT_TRUE(busy.Send(get("/slow?300")));
  // Without this wait Shutdown could find the request not yet read and close the connection as
  // idle.
  waitForSlowHandlers(1);

  struct stat st;
  ASSERT_EQ(::stat(s.Path().c_str(), &st), 0);
  EXPECT_TRUE(s.Get().Shutdown(2s));
  EXPECT_EQ(s.StopReason(), "http: Server closed");
  EXPECT_NE(::stat(s.Path().c_str(), &st), 0) << "the socket file goes with the listener";
  EXPECT_EQ(idle.Receive(), "");
  EXPECT_TRUE(idle.ClosedByPeer());
  std::string reply = busy.Receive();
  EXPECT_THAT(reply, HasSubstr("Connection: close"));
  EXPECT_THAT(reply, HasSubstr("done"));
  EXPECT_FALSE(Client(s.Path()).Connected());
}

TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  TestServer s(router, withKey());
  Client busy(s.Path());
  ASSERT_TRUE(busy.Send(get("/slow?1500")));
  waitForSlowHandlers(1);
  // The handler still sleeps after 100 ms of its 1500. Close then ends the connection without
  // waiting for it, so its late reply never reaches the client.
  EXPECT_FALSE(s.Get().Shutdown(100ms));
  s.Get().Close();
  EXPECT_EQ(busy.Receive(), "");
  EXPECT_TRUE(busy.ClosedByPeer());
}

}  // namespace
}  // namespace quorin::web
