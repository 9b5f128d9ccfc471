#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
  r.Handle("GET", "/ping", [](Context& c) { c.Write("pong"); }, Router::Kind::Quick);
  r.Handle("POST", "/echo", [](Context& c) { c.Write(std::to_string(c.request.body.size())); });
  r.Handle("GET", "/slow", [](Context& c) {
    ++slowStarted;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.request.query)));
    c.Write("done");
  });
  r.Handle("GET", "/throw", [](Context&) { throw std::runtime_error("handler failed"); });
  // Far more than a socket's buffer holds.
  r.Handle("GET", "/big", [](Context& c) { c.Write(std::string(4 << 20, 'a') + "end"); }, Router::Kind::Quick);
  // More header fields than a reply's pieces are written from at once.
  r.Handle("GET", "/fields", [](Context& c) {
    for (int i = 0; i < 200; ++i) c.SetHeader("X-Field-" + std::to_string(i), std::to_string(i));
    c.Write("fields end");
  }, Router::Kind::Quick);
  // A body on a status that carries none is not sent.
  r.Handle("GET", "/empty", [](Context& c) {
    c.Status(204);
    c.Write("dropped");
  }, Router::Kind::Quick);
  r.Handle("GET", "/typed", [](Context& c) {
    c.SetHeader("Content-Type", "text/plain");
    c.Write("pong");
  }, Router::Kind::Quick);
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

// A reply the socket cannot take at once goes on as the client reads, and
// the connection serves the next request after it.
TEST_F(ServerTest, LargeReplyArrivesWholeBeforeTheNext) {
  TestServer s(router, withKey());
  Client c(s.Path());
  ASSERT_TRUE(c.Send(get("/big") + get("/ping")));
  std::string reply = c.Receive("pong");
  const auto body = reply.find("\r\n\r\n") + 4;
  EXPECT_EQ(reply.find("end", body), body + (4 << 20));
  EXPECT_EQ(reply.find_first_not_of('a', body), body + (4 << 20));
  EXPECT_THAT(reply, EndsWith("pong"));
}

TEST_F(ServerTest, ReplyWithManyFieldsArrivesWhole) {
  TestServer s(router, withKey());
  Client c(s.Path());
  ASSERT_TRUE(c.Send(get("/fields") + get("/ping")));
  std::string reply = c.Receive("pong");
  for (int i = 0; i < 200; ++i) EXPECT_THAT(reply, HasSubstr("X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nfields end"));
  EXPECT_THAT(reply, EndsWith("pong"));
}

// The heads of one thread's replies are made once and sent again: each
// reply must still get exactly its own.
TEST_F(ServerTest, EachReplyGetsItsOwnHead) {
  ServerOptions o = withKey();
  o.ioThreads = 1;
  TestServer s(router, o);
  Client c(s.Path());
  const struct {
    std::string request;
    std::string reply;
  } exchanges[] = {
      {get("/ping"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"},
      {get("/typed"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\npong"},
      {get("/ping"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nAuth-Key: k\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n3"},
      {get("/nothing"), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found"},
      {get("/empty"), "HTTP/1.1 204 No Content\r\n\r\n"},
      {get("/ping"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"},
      {get("/ping", "Connection: close\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong"},
  };
  std::string requests, replies;
  for (const auto& e : exchanges) {
    requests += e.request;
    replies += e.reply;
  }
  ASSERT_TRUE(c.Send(requests));
  EXPECT_EQ(c.Receive(), replies);
  // Another connection of the same thread, refused: it is told the
  // connection closes although the last head sent kept it open.
  Client refused(s.Path());
  ASSERT_TRUE(refused.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(refused.Receive(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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

// Redirects run before the gate, without the key, and never read a body;
// only an admitted request keeps its connection after one.
TEST_F(ServerTest, RedirectIsAnsweredOnTheHeaderBeforeTheGate) {
  TestServer s(router, withKey());
  const struct {
    std::string request;
    const char* status;
    const char* location;
    bool keptOpen;
  } cases[] = {
      {"GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n", "301 Moved Permanently", "/ping", false},
      {"GET /ping/ HTTP/1.1\r\nHost: x\r\nAuth-Key: wrong\r\n\r\n", "301 Moved Permanently", "/ping", false},
      {get("/ping/"), "301 Moved Permanently", "/ping", true},
      {"POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "307 Temporary Redirect", "/echo", false},
      {"POST /echo/ HTTP/1.1\r\nHost: x\r\nAuth-Key: k\r\nContent-Length: 1000000\r\n\r\n", "307 Temporary Redirect",
       "/echo", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request);
    Client c(s.Path());
    ASSERT_TRUE(c.Send(t.request));
    EXPECT_THAT(c.Receive("\r\n\r\n"), AllOf(StartsWith(std::string("HTTP/1.1 ") + t.status + "\r\n"),
                                               HasSubstr(std::string("Location: ") + t.location + "\r\n")));
    if (t.keptOpen) {
      ASSERT_TRUE(c.Send(get("/ping")));
      EXPECT_THAT(c.Receive("pong"), EndsWith("pong"));
    } else {
      EXPECT_EQ(c.Receive(), "");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

// Clients without the key that ask for redirects again and again hold no
// slot: a client with the key is still served.
TEST_F(ServerTest, RedirectHoldersWithoutTheKeyLockNobodyOut) {
  ServerOptions o = withKey();
  o.maxConnections = 4;
  TestServer s(router, o);
  std::vector<std::unique_ptr<Client>> holders;
  for (std::size_t i = 0; i < o.maxConnections; ++i) {
    holders.push_back(std::make_unique<Client>(s.Path()));
    ASSERT_TRUE(holders.back()->Send("GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(holders.back()->Receive("\r\n\r\n"), StartsWith("HTTP/1.1 301"));
  }
  Client keyed(s.Path());
  ASSERT_TRUE(keyed.Send(get("/ping")));
  EXPECT_THAT(keyed.Receive("pong", 3s), EndsWith("pong"));
}

TEST_F(ServerTest, HeaderLimitIsExactHoweverTheBytesArrive) {
  TestServer s(router, withKey());
  const std::string base = get("/ping", "X-Pad: ");
  const std::size_t pad = 4096 - base.size() - 2;  // the pad's own line end
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{512}}) {
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " extra " + std::to_string(extra));
      std::string request = get("/ping", "X-Pad: " + std::string(pad + extra, 'a') + "\r\n");
      ASSERT_EQ(request.size(), 4096 + extra);
      Client c(s.Path());
      if (piece == 0) {
        ASSERT_TRUE(c.Send(request));
      } else {
        // Bytes past the limit may find the connection refused and closed.
        for (std::size_t at = 0; at < request.size(); at += piece) {
          const bool sent = c.Send(request.substr(at, piece));
          if (at < 4096) {
            ASSERT_TRUE(sent);
          }
        }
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
  out = curl(s, "-H 'Expect:' --data-binary @'" + file + "' http://x/echo");
  EXPECT_THAT(out, Not(HasSubstr("100 Continue")));
  EXPECT_THAT(out, HasSubstr("2000000"));

  out = curl(s, "-H 'Transfer-Encoding: chunked' --data-binary @'" + file + "' http://x/echo");
  EXPECT_THAT(out, HasSubstr("2000000"));

  Shell("head -c 8388609 /dev/zero > '" + file + "'");
  for (const char* framing : {"", "-H 'Transfer-Encoding: chunked'"}) {
    out = curl(s, std::string(framing) + " --data-binary @'" + file + "' http://x/echo");
    EXPECT_THAT(out, HasSubstr("< HTTP/1.1 413 Payload Too Large")) << framing;
  }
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
  o.maxConnectionsPerUser = 300;
  TestServer s(router, o);
  std::vector<std::unique_ptr<Client>> clients;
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

// Runs a python script as another user (nobody) and reads the lines it
// prints, one at a time.
class OtherUser {
 public:
  explicit OtherUser(const std::string& script)
      : pipe_(::popen(("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '" + script + "'").c_str(), "r")) {}
  ~OtherUser() {
    if (pipe_) ::pclose(pipe_);
  }
  std::string Line() {
    std::array<char, 256> line{};
    return pipe_ && std::fgets(line.data(), line.size(), pipe_) ? std::string(line.data()) : std::string();
  }

 private:
  FILE* pipe_;
};

TEST_F(ServerTest, OneUserHoldsNoMoreThanItsShare) {
  ServerOptions o = withKey();
  o.maxConnectionsPerUser = 8;
  TestServer s(router, o);
  ASSERT_EQ(::chmod(s.Path().c_str(), 0777), 0);
  // Opens 12 connections, asks each for /ping, says how many were
  // answered, and holds them until the test is done.
  const std::string done = ::testing::TempDir() + "held-" + std::to_string(::getpid());
  OtherUser nobody(R"(
import os, socket, time
answered = 0
held = []
for _ in range(12):
    c = socket.socket(socket.AF_UNIX)
    c.settimeout(3)
    c.connect(")" + s.Path() + R"(")
    try:
        c.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nAuth-Key: k\r\n\r\n")
        answered += c.recv(4096).endswith(b"pong")
    except OSError:
        pass
    held.append(c)
print(answered, flush=True)
for _ in range(1000):
    if os.path.exists(")" + done + R"("):
        break
    time.sleep(0.01)
)");
  EXPECT_EQ(nobody.Line(), "8\n");
  std::vector<std::unique_ptr<Client>> mine;
  for (std::size_t i = 0; i < o.maxConnectionsPerUser; ++i) {
    mine.push_back(std::make_unique<Client>(s.Path()));
    ASSERT_TRUE(mine.back()->Send(get("/ping")));
    EXPECT_THAT(mine.back()->Receive("pong", 3s), EndsWith("pong")) << "connection " << i;
  }
  Shell("touch '" + done + "'");
}

// Present when UBSan checks dynamic types: it needs descriptors of its own
// for that and reports every new check as a fault while there are none.
extern "C" [[gnu::weak]] void __ubsan_handle_dynamic_type_cache_miss_abort();

// Short of descriptors, the server waits and serves on once they are back.
TEST_F(ServerTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
  if (&__ubsan_handle_dynamic_type_cache_miss_abort != nullptr) GTEST_SKIP() << "UBSan's type checks need descriptors";
  TestServer s(router, withKey());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Put back however the test ends, for the tests after it.
  struct Restore {
    rlimit limit;
    ~Restore() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The clients are another process, with a limit of their own.
  Shell("/usr/bin/python3 -c '\n"
        "import resource, socket, time\n"
        "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
        "held = [socket.socket(socket.AF_UNIX) for _ in range(100)]\n"
        "for c in held: c.connect(\"" + s.Path() + "\")\n"
        "time.sleep(0.5)\n'");
  Client c(s.Path());
  ASSERT_TRUE(c.Send(get("/ping")));
  EXPECT_THAT(c.Receive("pong"), EndsWith("pong"));
}

// Quick routes run on the I/O threads: however many blocking handlers are
// at work, they answer at once.
TEST_F(ServerTest, QuickRoutesAnswerWhileBlockingOnesRun) {
  TestServer s(router, withKey());
  const int before = slowStarted;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(s.Path()));
    ASSERT_TRUE(slow.back()->Send(get("/slow?3000")));
  }
  waitForSlowHandlers(before + 20);
  std::vector<std::chrono::steady_clock::duration> took;
  Client keptAlive(s.Path());
  for (int i = 0; i < 100; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Client fresh(s.Path());
    Client& c = i % 2 ? fresh : keptAlive;
    ASSERT_TRUE(c.Send(get("/ping")));
    ASSERT_THAT(c.Receive("pong"), EndsWith("pong"));
    took.push_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() * 99 / 100], 50ms);
  for (auto& c : slow) EXPECT_THAT(c->Receive("done"), EndsWith("done"));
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
