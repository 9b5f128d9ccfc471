#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "lib/web/web_testing.h"

namespace quorin::web {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// One stream at a time: GET /events upgrades and sends what the test queues.
class Streams {
 public:
  explicit Streams(WebSocket::Options options = {}) : options_(options) {
    router_.Handle("GET", "/events", [this](Context& c) { upgrade(c); });
  }
  const Router& Routes() const { return router_; }

  void Send(std::string message) {
    std::shared_ptr<WebSocket> ws;
    {
      std::lock_guard hold(mu_);
      queue_.push_back(std::move(message));
      ws = ws_;
    }
    if (ws) ws->Notify();
  }
  void Close(WebSocket::CloseCode code) {
    if (std::shared_ptr<WebSocket> ws = current()) ws->Close(code);
  }
  std::vector<std::string> Received() {
    std::lock_guard hold(mu_);
    return received_;
  }
  bool WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, limit, [this] { return closed_; });
  }
  bool WaitOpen(std::chrono::milliseconds limit) {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, limit, [this] { return opened_; });
  }

 private:
  std::shared_ptr<WebSocket> current() {
    std::lock_guard hold(mu_);
    return ws_;
  }

  void upgrade(Context& c) {
    auto [ws, err] = Upgrade(c, options_);
    ASSERT_EQ(err, nullptr) << err->Text();
    ws->Start([this]() -> std::optional<std::string> { return next(); },
              [this](std::string_view m) {
                std::lock_guard hold(mu_);
                received_.emplace_back(m);
              },
              [this] {
                // A handle must not outlive the server it came from.
                std::lock_guard hold(mu_);
                ws_.reset();
                closed_ = true;
                changed_.notify_all();
              });
    std::lock_guard hold(mu_);
    // The stream may close before this point. Its callback has then already run, and a handle
    // stored now would never be reset.
    if (!closed_) ws_ = ws;
    opened_ = true;
    changed_.notify_all();
  }
  // An empty queue gives nullopt, which ends the pulling until the next Notify.
  std::optional<std::string> next() {
    std::lock_guard hold(mu_);
    if (queue_.empty()) return std::nullopt;
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

  const WebSocket::Options options_;
  Router router_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> received_;
  std::shared_ptr<WebSocket> ws_;
  bool opened_ = false;
  bool closed_ = false;
};

// Runs a python3 asyncio client body against the socket; prints what it saw.
std::string pythonClient(const std::string& socket, const std::string& body) {
  // The body's lines carry eight spaces to sit inside the async with block. Error output is merged
  // into the result, so a Python traceback shows up in the failed comparison, and the timeout ends
  // a client that hangs.
  const std::string script = ::testing::TempDir() + "client.py";
  std::ofstream(script) << "import asyncio, sys, websockets\n"
                           "async def main():\n"
                           "    async with websockets.unix_connect('" + socket + "', 'ws://x/events') as ws:\n" +
                               body + "\n"
                           "asyncio.run(main())\n";
  return Shell("timeout 20 /usr/bin/python3 '" + script + "' 2>&1");
}

TEST(WebSocketTest, MessagesGoOutInOrderAndClientMessagesComeIn) {
  Streams streams;
  TestServer s(streams.Routes());
  // Queued before any client exists, so the first pull sends it; the other two go out through
  // Notify.
  streams.Send("one\n");
  std::thread feeder([&] {
    ASSERT_TRUE(streams.WaitOpen(10s));
    streams.Send("two\n");
    streams.Send("three\n");
  });
  // Text and binary messages reach the same callback, and the trailing space must survive. The
  // final sleep gives the server time to read before the client closes.
  std::string out = pythonClient(s.Path(),
                                 "        for _ in range(3): print(repr(await ws.recv()))\n"
                                 "        await ws.send('awake')\n"
                                 "        await ws.send(b'awake')\n"
                                 "        await ws.send('awake ')\n"
                                 "        await ws.ping()\n"
                                 "        await asyncio.sleep(0.2)\n");
  feeder.join();
  EXPECT_EQ(out, "'one\\n'\n'two\\n'\n'three\\n'\n");
  EXPECT_THAT(streams.Received(), ElementsAre("awake", "awake", "awake "));
  EXPECT_TRUE(streams.WaitClosed(5s));
}

// An upgrade from a quick route would wait for its own thread: it is
// refused at once, and the route answers as it likes.
TEST(WebSocketTest, UpgradeFromAQuickRouteIsRefused) {
  Router router;
  router.Handle("GET", "/events", [](Context& c) {
    auto [ws, err] = Upgrade(c, {});
    c.Status(500);
    c.Write(err ? err->Text() : "taken over");
  }, Router::Kind::Quick);
  TestServer s(router);
  Client c(s.Path());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  EXPECT_THAT(c.Receive("quick route", 5s), EndsWith("websocket: upgrade from a quick route"));
}

TEST(WebSocketTest, OversizedClientMessageClosesWith1009) {
  Streams streams;
  TestServer s(streams.Routes());
  std::string out = pythonClient(s.Path(),
                                 "        await ws.send('x' * 65537)\n"
                                 "        try:\n"
                                 "            await ws.recv()\n"
                                 "        except websockets.ConnectionClosed as e:\n"
                                 "            print('closed', e.code)\n");
  EXPECT_EQ(out, "closed 1009\n");
  EXPECT_TRUE(streams.WaitClosed(5s));
}

// The message in flight goes out before the close frame; none after it.
TEST(WebSocketTest, CloseWithACodeEndsAfterTheMessageInFlight) {
  Streams streams;
  TestServer s(streams.Routes());
  std::thread closer([&] {
    ASSERT_TRUE(streams.WaitOpen(10s));
    streams.Send(std::string(1 << 18, 'x'));
    streams.Close(WebSocket::CloseCode::PolicyViolation);
    streams.Send("after\n");
  });
  std::string out = pythonClient(s.Path(),
                                 "        print(len(await ws.recv()))\n"
                                 "        try:\n"
                                 "            await ws.recv()\n"
                                 "        except websockets.ConnectionClosed as e:\n"
                                 "            print('closed', e.code)\n");
  closer.join();
  EXPECT_EQ(out, "262144\nclosed 1008\n");
  EXPECT_TRUE(streams.WaitClosed(5s));
}

// A raw client that never answers pings is dropped at the read deadline,
// however much it sends otherwise.
TEST(WebSocketTest, MissingPongClosesTheStreamAtTheReadDeadline) {
  WebSocket::Options o;
  // Several pings fit into one read timeout, so the stream ends for want of a pong and not for
  // want of pings.
  o.pingPeriod = 100ms;
  o.readTimeout = 400ms;
  Streams streams(o);
  TestServer s(streams.Routes());
  Client c(s.Path());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  EXPECT_THAT(c.Receive("\r\n\r\n"), HasSubstr("101 Switching Protocols"));
  const auto start = std::chrono::steady_clock::now();
  // With nothing to look for, this reads until the server closes; pings every 100 ms keep it well
  // below the 3 s of quiet.
  std::string frames = c.Receive({}, 3s);
  EXPECT_TRUE(c.ClosedByPeer());
  // The length is given because the second byte is zero and would end a C string. The two bytes
  // are the header of a ping frame without payload.
  EXPECT_NE(frames.find("\x89\x00", 0, 2), std::string::npos) << "pings were sent";
  // Less than the 400 ms timeout, because the deadline may already be running when the client
  // takes its start time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(streams.WaitClosed(5s));
}

TEST(WebSocketTest, StreamOutlivesTheServersShutdown) {
  Streams streams;
  TestServer s(streams.Routes());
  std::thread stopper([&] {
    ASSERT_TRUE(streams.WaitOpen(10s));
    // Shutdown must succeed while the stream is still open, and the message queued after Close
    // must still reach the client.
    EXPECT_TRUE(s.Get().Shutdown(1s));
    s.Get().Close();
    streams.Send("after\n");
  });
  std::string out = pythonClient(s.Path(), "        print(repr(await ws.recv()))\n");
  stopper.join();
  EXPECT_EQ(out, "'after\\n'\n");
  EXPECT_TRUE(streams.WaitClosed(5s));
}

}  // namespace
}  // namespace quorin::web
