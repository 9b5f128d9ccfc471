#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/web/internal.h"

namespace quorin::web {

namespace websocket = beast::websocket;

// One stream, driven on the strand it inherited from its connection: at
// most one read, one message write and one ping in flight, as Beast allows.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(TakenOver taken, const Options& options)
      : ws(std::move(taken.stream)),
        options(options),
        released(std::move(taken.released)),
        pingTimer(ws.get_executor()),
        readDeadline(ws.get_executor()),
        writeDeadline(ws.get_executor()),
        pingDeadline(ws.get_executor()),
        closeDeadline(ws.get_executor()) {
    ws.read_message_max(options.maxMessageBytes);
    ws.auto_fragment(false);
  }

  void start(Source src, OnMessage message, std::function<void()> closedFn) {
    source = std::move(src);
    onMessage = std::move(message);
    onClosed = std::move(closedFn);
    // The callback is stored inside ws, which Impl owns, so a shared pointer here would keep Impl
    // alive in a cycle. Only a pong renews the read deadline; data messages do not.
    ws.control_callback([self = weak_from_this()](websocket::frame_type kind, std::string_view) {
      auto s = self.lock();
      if (s && kind == websocket::frame_type::pong) s->renewReadDeadline();
    });
    renewReadDeadline();
    schedulePing();
    read();
    pull();
  }

  void renewReadDeadline() { armDeadline(readDeadline, options.readTimeout); }

  // A deadline that passes ends the stream.
  void armDeadline(asio::steady_timer& timer, std::chrono::milliseconds after) {
    // Setting a new expiry cancels the wait already pending. Its handler then gets an error and
    // does nothing, so arming again moves the deadline.
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeNow();
    });
  }

  void read() {
    ws.async_read(incoming, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      const auto data = self->incoming.cdata();
      // The view points into incoming and is valid only until the consume below; onMessage must
      // copy what it keeps.
      if (self->onMessage) self->onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->incoming.consume(self->incoming.size());
      self->read();
    });
  }

  void pull() {
    if (writing || closing || closed || !source) return;
    std::optional<std::string> next = source();
    if (!next) return;
    writing = true;
    outgoing = std::move(*next);
    ws.text(true);
    armDeadline(writeDeadline, options.writeTimeout);
    ws.async_write(asio::buffer(outgoing), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->writeDeadline.cancel();
      if (ec) return self->closeNow();
      self->sendCloseWhenIdle();
      self->pull();
    });
  }

  void schedulePing() {
    pingTimer.expires_after(options.pingPeriod);
    pingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing || self->closed) return;
      self->ping();
      self->schedulePing();
    });
  }

  void ping() {
    if (pinging) return;
    pinging = true;
    armDeadline(pingDeadline, options.writeTimeout);
    ws.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
      self->pinging = false;
      self->pingDeadline.cancel();
      if (ec) return self->closeNow();
      self->sendCloseWhenIdle();
    });
  }

  void closeWith(CloseCode code) {
    if (closing || closed) return;
    closing = true;
    closeCode = code;
    pingTimer.cancel();
    sendCloseWhenIdle();
  }

  // Beast takes one message write and one control frame at a time; the
  // close frame waits for both. The pending read ends at the answer.
  void sendCloseWhenIdle() {
    if (!closing || closeSent || writing || pinging || closed) return;
    closeSent = true;
    armDeadline(closeDeadline, options.writeTimeout);
    ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(closeCode)),
                   [self = shared_from_this()](beast::error_code ec) {
                     if (ec) self->closeNow();
                   });
  }

  // Closes the connection without a closing handshake and breaks the links
  // to the owner's callbacks.
  void closeNow() {
    if (closed) return;
    closed = true;
    for (asio::steady_timer* t : {&pingTimer, &readDeadline, &writeDeadline, &pingDeadline, &closeDeadline}) {
      t->cancel();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(Local::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
    source = nullptr;
    onMessage = nullptr;
    if (auto done = std::exchange(onClosed, nullptr)) done();
    if (auto release = std::exchange(released, nullptr)) release();
  }

  websocket::stream<SocketStream> ws;
  const Options options;
  std::function<void()> released;
  asio::steady_timer pingTimer, readDeadline, writeDeadline, pingDeadline, closeDeadline;
  beast::flat_buffer incoming;
  std::string outgoing;
  Source source;
  OnMessage onMessage;
  std::function<void()> onClosed;
  bool writing = false;
  bool pinging = false;
  bool closing = false;  // a close frame is due
  bool closeSent = false;
  CloseCode closeCode{};
  bool closed = false;
};

void acceptWebSocket(TakenOver taken, const WebSocket::Options& options,
                     std::function<void(std::shared_ptr<WebSocket>, lib::ErrorPtr)> done) {
  // async_accept only refers to the request, so the handler shares its ownership until the
  // handshake is over.
  auto request = std::make_shared<http::request<http::string_body>>(std::move(taken.request));
  auto impl = std::make_shared<WebSocket::Impl>(std::move(taken), options);
  beast::get_lowest_layer(impl->ws).expires_after(options.handshakeTimeout);
  impl->ws.async_accept(*request, [impl, request, done = std::move(done)](beast::error_code ec) {
    // The handshake limit must not cut off the open stream, which has its own deadlines.
    beast::get_lowest_layer(impl->ws).expires_never();
    if (ec) {
      impl->closeNow();
      return done(nullptr, std::make_shared<ServerError>("websocket: " + ec.message()));
    }
    done(std::make_shared<WebSocket>(impl), nullptr);
  });
}

void WebSocket::Start(Source source, OnMessage onMessage, std::function<void()> onClosed) {
  asio::dispatch(impl_->ws.get_executor(),
                 [impl = impl_, source = std::move(source), onMessage = std::move(onMessage),
                  onClosed = std::move(onClosed)]() mutable {
                   impl->start(std::move(source), std::move(onMessage), std::move(onClosed));
                 });
}

void WebSocket::Notify() {
  // Posted, not dispatched: pull never runs inside the Notify call, so a caller may hold a lock
  // that source takes.
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->pull(); });
}

void WebSocket::Close() {
  asio::dispatch(impl_->ws.get_executor(), [impl = impl_] { impl->closeNow(); });
}

void WebSocket::Close(CloseCode code) {
  asio::dispatch(impl_->ws.get_executor(), [impl = impl_, code] { impl->closeWith(code); });
}

}  // namespace quorin::web
