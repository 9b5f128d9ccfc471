/*
 * Runs real clients against the served /events stream while the test publishes events with Init()
 * or posts to /wakeup through curl. The Python clients are child processes whose printed lines
 * come back over a pipe, so reading their "open" line is what puts the connection before the first
 * event. Rest() then collects what a client printed until it ended, and the expectations compare
 * that text. ShortTimesTest shortens the ping and read times before the API is served, so that
 * keeping and dropping a stream can be seen within seconds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "service/handlers/internal.h"
#include "service/handlers/testing_helpers.h"

namespace quorin::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::ApiTest;
using testing::ErrorLog;
using testing::kKey;

// Debian's websockets client on GET /events with the API's headers: prints
// "open" once connected, then runs body (Python lines indented by 8).
class PythonClient {
 public:
  // Writes the script and starts it at once. It returns before the client has connected, so a test
  // reads "open" with Line() before it publishes anything.
  PythonClient(const std::string& socket, const std::string& body) {
    // Gives each client of this process its own script file, since two of them can run at the same
    // time.
    static int n = 0;
    const std::string script = ::testing::TempDir() + "events-client-" + std::to_string(n++) + ".py";
    // The stream is a temporary, destroyed at the end of this statement, so the script is complete
    // on disk before the interpreter opens it.
    std::ofstream(script) << "import asyncio, websockets\n"
                             "async def main():\n"
                             "    async with websockets.unix_connect('" + socket + "', 'ws://x/events',\n"
                             "            user_agent_header='quorin', extra_headers={'Auth-Key': '" + kKey + "'}) as ws:\n"
                             "        print('open', flush=True)\n" + body + "\n"
                             "asyncio.run(main())\n";
    // The timeout ends a client that hangs, so Rest() ends too. Standard error joins the pipe, so
    // a Python traceback shows up in the failed comparison.
    pipe_ = ::popen(("timeout 20 /usr/bin/python3 '" + script + "' 2>&1").c_str(), "r");
  }
  // Waits for the client to end; after an earlier Rest() the pipe is null and nothing happens.
  ~PythonClient() { Rest(); }
  // A copy would close the same pipe a second time.
  PythonClient(const PythonClient&) = delete;
  PythonClient& operator=(const PythonClient&) = delete;

  // Blocks until the client prints a line. An empty result stands for the end of the output, a
  // pipe that failed to open, and a blank line alike.
  std::string Line() {
    char buf[65536];
    if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return "";
    std::string line = buf;
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }
  // What it prints until it ends.
  std::string Rest() {
    std::string out;
    // A blank line stops the loop as the end of output does, so the scripts print none.
    for (std::string line; pipe_ && !(line = Line()).empty();) out += line + "\n";
    // pclose() also waits for the child; clearing the pointer then makes a second call harmless.
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
    return out;
  }

 private:
  FILE* pipe_ = nullptr;
};

// How Python shows a text message holding the event's JSON and a line feed.
std::string shownMessage(const event::Event& ev) { return "'" + json::Marshal(json::Value(ev)) + "\\n'"; }

// Matches Python's repr of the message, so the line feed appears as a backslash and an n. The id
// is matched by its form because the server makes the event of a probe.
const std::string kWakeupShown = R"('\{"id":"[0-9a-f]{32}","type":"wakeup","data":null\}\\n')";

class EventsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Serve();
  }
  std::string Path() { return Serve().Path(); }

  struct Probe {
    int status;
    std::chrono::milliseconds took;
  };
  // The measured time includes starting curl, so upper bounds on it need some slack. Output that
  // is no number gives status 0, which no test expects.
  Probe ProbeWakeup() {
    const auto start = std::chrono::steady_clock::now();
    std::string out = Curl("-o /dev/null -w '%{http_code}' -X POST http://x/wakeup");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {std::atoi(out.c_str()), took};
  }
};

TEST_F(EventsTest, EventsArriveInOrderAsTextWithTheirLineFeed) {
  PythonClient client(Path(), "        for _ in range(3): print(repr(await ws.recv()), flush=True)\n");
  ASSERT_EQ(client.Line(), "open");
  event::Event update{"", "update", {{"id", "p1"}, {"status", "connected"}}};
  event::Event output{"", "output", {{"id", "p1"}, {"output", "Initialization Sequence Completed"}}};
  event::Event wakeup{"", "wakeup", nullptr};
  for (event::Event* ev : {&update, &output, &wakeup}) ev->Init();
  // The expected text is built after Init() from the same objects, so it includes whatever Init()
  // set in them.
  EXPECT_EQ(client.Rest(), shownMessage(update) + "\n" + shownMessage(output) + "\n" + shownMessage(wakeup) + "\n");
}

// The client answers each probe with the next of its messages.
TEST_F(EventsTest, AwakeAsTextOrBinaryAnswersTheProbe) {
  Probe none = ProbeWakeup();
  EXPECT_EQ(none.status, 404) << "no stream open";
  // Without a stream the probe still waits its time out before it answers 404.
  EXPECT_GE(none.took, 250ms);

  // Only the exact word counts: a trailing space or a capital letter leaves the probe at 404,
  // while the word as text or as bytes gives 200. The last message, one byte over 65536, makes the
  // server close the stream with 1009, message too big.
  PythonClient client(Path(),
                      "        for answer in ['awake ', 'Awake', 'awake', b'awake']:\n"
                      "            await ws.recv()\n"
                      "            await ws.send(answer)\n"
                      "        await ws.send('x' * 65537)\n"
                      "        try:\n"
                      "            await ws.recv()\n"
                      "        except websockets.ConnectionClosed as e:\n"
                      "            print('closed', e.code)\n");
  ASSERT_EQ(client.Line(), "open");
  for (int expected : {404, 404, 200, 200}) {
    SCOPED_TRACE(expected);
    Probe p = ProbeWakeup();
    EXPECT_EQ(p.status, expected);
    if (expected == 404) {
      // A wrong answer must not cut the wait short, whereas a right one ends it early.
      EXPECT_GE(p.took, 250ms);
    } else {
      EXPECT_LT(p.took, 200ms);
    }
    // Let the answer age, so that the next probe needs its own.
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(client.Rest(), "closed 1009\n");
}

TEST_F(EventsTest, EveryStreamGetsTheProbe) {
  const std::string once = "        print(repr(await ws.recv()), flush=True)\n";
  PythonClient first(Path(), once);
  PythonClient second(Path(), once);
  ASSERT_EQ(first.Line(), "open");
  ASSERT_EQ(second.Line(), "open");
  // Neither client answers, so the status is 404 although both received the probe.
  EXPECT_EQ(ProbeWakeup().status, 404);
  EXPECT_THAT(first.Rest(), MatchesRegex(kWakeupShown + "\n"));
  EXPECT_THAT(second.Rest(), MatchesRegex(kWakeupShown + "\n"));
}

// A client that reads nothing while the events pile up is closed with a
// policy violation; what it got before is a gapless prefix, in order.
TEST_F(EventsTest, ClientFallenTooFarBehindIsClosedWith1008) {
  // Twice the limit, so that the queue overflows even if some events leave it for the socket's
  // buffers.
  constexpr int published = 2 * event::Stream::kMaxWaitingEvents;
  // Comparing the numbers with range(len(seqs)) fails on a gap, a repeat or a swap; for example 0,
  // 1, 3 differs from 0, 1, 2.
  PythonClient client(Path(),
                      "        import json\n"
                      "        await asyncio.sleep(2)\n"
                      "        seqs = []\n"
                      "        try:\n"
                      "            while True: seqs.append(json.loads(await ws.recv())['data'])\n"
                      "        except websockets.ConnectionClosed as e:\n"
                      "            print('closed', e.code, seqs == list(range(len(seqs))), 0 < len(seqs) < " +
                          std::to_string(published) + ")\n");
  ASSERT_EQ(client.Line(), "open");
  for (int seq = 0; seq < published; ++seq) event::Event{"", "output", seq}.Init();
  EXPECT_EQ(client.Rest(), "closed 1008 True True\n");
}

class ShortTimesTest : public EventsTest {
 protected:
  void SetUp() override {
    // Set before EventsTest::SetUp() serves the API. Four ping periods fit into one read deadline.
    upgrader.pingPeriod = 100ms;
    upgrader.readTimeout = 400ms;
    EventsTest::SetUp();
  }
};

TEST_F(ShortTimesTest, ClientAnsweringPingsStaysOpen) {
  PythonClient client(Path(), "        print(repr(await ws.recv()), flush=True)\n");
  ASSERT_EQ(client.Line(), "open");
  // Three read deadlines pass without a message from the client, so only its pongs can have kept
  // the stream open.
  std::this_thread::sleep_for(1200ms);
  event::Event late{"", "wakeup", nullptr};
  late.Init();
  EXPECT_EQ(client.Rest(), shownMessage(late) + "\n");
}

// A raw client that never answers the pings is dropped at the read deadline.
TEST_F(ShortTimesTest, MissingPongClosesTheStream) {
  web::testing::Client c(Path());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\nUser-Agent: quorin\r\nAuth-Key: " + kKey +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  EXPECT_THAT(c.Receive("\r\n\r\n"), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  const auto start = std::chrono::steady_clock::now();
  std::string frames = c.Receive({}, 3s);
  EXPECT_TRUE(c.ClosedByPeer());
  // The bound is below the 400ms deadline because the deadline may have started before this clock
  // did.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  // A ping frame without payload: 0x89 is the final-frame bit with opcode 9, and 0x00 the length.
  // The explicit 2 keeps the zero byte in the string.
  EXPECT_NE(frames.find(std::string("\x89\x00", 2)), std::string::npos) << "pings were sent";
}

// A plain GET lacks the upgrade headers; the client sees the 400 and the log gets exactly one
// entry.
TEST_F(EventsTest, RequestThatIsNoHandshakeIsRefusedAndLogged) {
  EXPECT_THAT(Curl("http://x/events"), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // The refusal goes out during the upgrade, before the handler's error is logged.
  std::vector<std::string> logged = ErrorLog::Get().WaitEntries(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("handlers: Handler error: websocket: "));
}

}  // namespace
}  // namespace quorin::handlers
