// The web facility's server: a router of method and path routes with
// middleware, an HTTP/1.1 server on a unix-domain socket, and WebSocket
// streams taken over from it. Free of Beast, like the request context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/web/context.h"

namespace quorin::web {

// A failure of the server itself, with the system's text.
class ServerError final : public lib::Error {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Routes match the raw path exactly, segment by segment; a ":name" segment
// matches one non-empty segment, given percent-decoded as the parameter name.
class Router {
 public:
  // Where a route's handler runs. A quick one runs on its connection's I/O
  // thread, so it must never wait (for a process, a tool, a peer or a lock
  // held across one); one that can block runs on the handler pool.
  enum class Kind { Quick, Blocking };

  Router();

  // Middleware runs, in the order added, before every routed request and
  // before the not-found answer; it must be quick.
  void Use(Handler middleware);
  void Handle(const std::string& method, const std::string& pattern, Handler handler, Kind kind = Kind::Blocking);

  struct Resolved {
    // Without middleware: a redirect to the path that differs only by a
    // trailing slash (301 for GET, 307 otherwise), Location the raw path.
    std::optional<Response> redirect;
    // The router's own, for as long as it lives.
    std::span<const Handler> chain;
    std::map<std::string, std::string> params;
    Kind kind = Kind::Quick;
  };
  // Middleware, then the route's handler or the 404 "404 page not found".
  Resolved Resolve(std::string_view method, std::string_view rawPath) const;

 private:
  struct Route {
    std::string method;
    // A pattern with parameters, split; one without is kept whole, without
    // its leading slash, and matches by one comparison.
    std::vector<std::string> segments;
    std::optional<std::string> literal;
    // The middleware, then the route's handler.
    std::vector<Handler> chain;
    Kind kind;
  };
  const Route* find(std::string_view method, std::string_view rawPath, std::map<std::string, std::string>* params) const;

  std::vector<Handler> middleware_;
  std::vector<Route> routes_;
  // The middleware, then the not-found answer.
  std::vector<Handler> notFound_;
};

struct ServerOptions {
  // Reading one request, from the wait for its first byte to its last.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // Writing one reply; the handler's own time does not count.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // The request line and headers with their blank line, counted exactly.
  std::size_t maxHeaderBytes = 4096;
  std::size_t maxBodyBytes = 8 << 20;
  // Also the most handler threads that blocking routes can have at once.
  std::size_t maxConnections = 256;
  // Connections of one peer user, so that no user can take every one.
  std::size_t maxConnectionsPerUser = 64;
  std::size_t ioThreads = 2;
  // Runs on the header alone, before any body is read or 100-continue sent;
  // false answers 401 with an empty body and closes the connection. A
  // redirect goes out whatever it says, but closes the connection unless
  // the request was admitted.
  std::function<bool(const Request&)> admit;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a unix-domain stream socket at path and listens on it.
  [[nodiscard]] lib::ErrorPtr Listen(const std::string& path);
  // Serves until the server is shut down or closed, or the listening
  // socket fails; gives the reason. Accept failures that pass (out of
  // descriptors or memory, an aborted or interrupted accept) only pause it.
  [[nodiscard]] lib::ErrorPtr Serve();
  // Stops listening (the socket file goes), closes idle connections, and
  // waits until the rest have finished their request or the deadline
  // passes; true when none is left.
  bool Shutdown(std::chrono::milliseconds deadline);
  // Closes every connection that is left. Taken-over WebSockets run on.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A WebSocket stream taken over from a request. Every callback runs on the
// stream's I/O thread: keep them short.
class WebSocket {
 public:
  struct Options {
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds pingPeriod = std::chrono::seconds(30);
    // Renewed by each pong only.
    std::chrono::milliseconds readTimeout = std::chrono::seconds(40);
    // For each message and each ping.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
    // A longer client message closes the stream (1009).
    std::size_t maxMessageBytes = 64 << 10;
  };
  // The next text message to send, if one is waiting.
  using Source = std::function<std::optional<std::string>()>;
  // The content of each data message the client sends, text or binary.
  using OnMessage = std::function<void(std::string_view)>;

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Starts reading and pinging. Messages are pulled from source one at a
  // time, whenever Notify says some may be waiting and no write is in
  // flight. onClosed runs once, when the stream has ended for any reason.
  void Start(Source source, OnMessage onMessage, std::function<void()> onClosed);
  // RFC 6455 status codes a server closes with.
  enum class CloseCode : std::uint16_t { PolicyViolation = 1008 };

  // Safe from any thread.
  void Notify();
  // Closes at once, without a closing handshake.
  void Close();
  // Sends no further message: once the write and the ping in flight are
  // done, sends a close frame with code and closes the connection at the
  // client's answer, or writeTimeout after the frame went out. Called from
  // a callback, it takes effect before the callback returns.
  void Close(CloseCode code);

 private:
  std::shared_ptr<Impl> impl_;
};

// Takes the request's connection out of the server and completes the
// WebSocket handshake on it; called from a blocking route's handler, which
// waits for the handshake and then writes no reply. On failure the client
// has had a refusal and the error says why; from a quick route, nothing is
// taken over and the handler replies as it would.
[[nodiscard]] std::pair<std::shared_ptr<WebSocket>, lib::ErrorPtr> Upgrade(Context& c, const WebSocket::Options& options);

}  // namespace quorin::web
