// The event path from a publication to the message on WebSocket clients of
// GET /events, through the API's own middleware and event stream: latency
// percentiles for 1 and 100 clients, one event every 2 ms. Run it inside
// the test sandbox (it serves on a scratch unix socket):
//   tests/sandbox/sandbox.sh build/release/bench/event_path_bench
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/web/web.h"
#include "service/auth/auth.h"
#include "service/event/event.h"
#include "service/handlers/handlers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// The sequence numbers 0 to 1999 travel as event data and index published; at 2 ms per event, one
// run publishes for at least 4 s.
constexpr int kEvents = 2000;

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// A minimal client: the handshake, then the payloads of unmasked server
// frames (pings are skipped; the stream's ping period is 30 s anyway).
class WsClient {
 public:
  explicit WsClient(const std::string& path) : fd_(connectTo(path)) {
    const std::string upgrade =
        "GET /events HTTP/1.1\r\nHost: x\r\nUser-Agent: quorin\r\nAuth-Key: " + quorin::auth::Key +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    // One read may bring frames along with the reply header, so only the bytes through the blank
    // line go; the rest stays for Next().
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
  }
  ~WsClient() { ::close(fd_); }

  // The next text payload, or empty when the stream ended.
  std::string Next() {
    for (;;) {
      // Two bytes must be there before frameSize() can look at the length byte; the size is worked
      // out again after each read, as an extended length may arrive late.
      while (buffer_.size() < 2 || buffer_.size() < frameSize()) {
        if (!fill()) return "";
      }
      const std::size_t size = frameSize(), header = size - payloadLength();
      // The low four bits of the first byte are the opcode, and 1 is text. Other frames are still
      // consumed, so the next one starts at the front of the buffer.
      const bool text = (buffer_[0] & 0x0f) == 1;
      std::string payload = buffer_.substr(header, size - header);
      buffer_.erase(0, size);
      if (text) return payload;
    }
  }

 private:
  // A length below 126 stands for itself; 126 announces two more bytes, high byte first: 126, 1,
  // 44 gives 256 + 44 = 300, in a frame of 304 bytes.
  std::size_t payloadLength() const {
    const std::size_t n = static_cast<unsigned char>(buffer_[1]) & 0x7f;
    if (n < 126) return n;
    // Until the extended length has arrived, a size beyond any buffer keeps Next() reading; half
    // the maximum lets frameSize() add the header without wrapping.
    if (buffer_.size() < 4) return SIZE_MAX / 2;
    return (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
  }
  std::size_t frameSize() const {
    const std::size_t n = static_cast<unsigned char>(buffer_[1]) & 0x7f;
    return (n < 126 ? 2 : 4) + payloadLength();
  }
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

void measure(const std::string& path, int clients) {
  std::vector<Clock::time_point> published(kEvents);
  // Each reader appends only to its own inner vector, so the samples need no lock; they are merged
  // after the joins.
  std::vector<std::vector<double>> seen(static_cast<std::size_t>(clients));
  std::atomic<int> ready = 0;
  std::vector<std::thread> readers;
  for (int c = 0; c < clients; ++c) {
    readers.emplace_back([&, c] {
      WsClient ws(path);
      ++ready;
      for (int i = 0; i < kEvents; ++i) {
        std::string payload = ws.Next();
        if (payload.empty()) return;
        // Seven is the length of "data": with its quotes and colon; stoi stops at the first
        // character after the digits.
        const int seq = std::stoi(payload.substr(payload.find("\"data\":") + 7));
        seen[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - published[static_cast<std::size_t>(seq)]).count());
      }
    });
  }
  while (ready < clients) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // every listener registered
  for (int i = 0; i < kEvents; ++i) {
    // Stamped before the event goes out, since a reader looks up this slot as soon as the message
    // arrives.
    published[static_cast<std::size_t>(i)] = Clock::now();
    quorin::event::Event{"", "update", i}.Init();
    std::this_thread::sleep_for(2ms);
  }
  for (auto& r : readers) r.join();
  std::vector<double> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // Takes the sample at the rounded-down index: of 2000, p50 is index 999 (0.5 * 1999 = 999.5) and
  // p99 is index 1979.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf("%3d clients: %zu messages, p50 %.0f us, p99 %.0f us, max %.0f us\n", clients, all.size(), pct(0.5),
              pct(0.99), all.empty() ? 0.0 : all.back());
}

}  // namespace

int main() {
  quorin::auth::Key = "bench-key";
  quorin::web::Router router;
  quorin::handlers::Register(router);
  quorin::web::ServerOptions options;
  options.admit = quorin::handlers::Admit;
  quorin::web::Server server(router, options);
  const std::string path = "/tmp/event-path-bench.sock";
  ::unlink(path.c_str());
  if (auto err = server.Listen(path)) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  std::thread serving([&] { std::ignore = server.Serve(); });
  for (int clients : {1, 100}) measure(path, clients);
  server.Close();
  serving.join();
  std::fflush(stdout);
  // _Exit runs no static destructors and need not flush stdio, hence the flush before it.
  std::_Exit(0);
}
