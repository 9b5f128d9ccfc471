// Beast types shared by the server and the WebSocket streams it hands over.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "lib/web/web.h"

namespace quorin::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
// Each connection's executor runs on one I/O thread: its handlers never run
// at once.
// A concrete type: the type-erased one costs a copy and a call through a
// table for every operation.
using Executor = asio::io_context::executor_type;
using SocketStream = beast::basic_stream<Local, Executor>;
using Socket = SocketStream::socket_type;

// What a connection hands to a WebSocket that takes it over: the stream,
// bytes already read past the request, the request itself, and what to
// call once the stream is closed, for the server's count of connections.
struct TakenOver {
  SocketStream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::function<void()> released;
};

// Implemented by the server's connection; Upgrade reaches it through the
// context's handle.
class Upgradable {
 public:
  virtual ~Upgradable() = default;
  // Runs on the connection's I/O thread: gives up the connection that
  // brought the request.
  virtual TakenOver TakeOver(const Request& request) = 0;
  virtual Executor GetExecutor() = 0;
};

// Completes the handshake on the taken-over stream; called on its I/O thread.
void acceptWebSocket(TakenOver taken, const WebSocket::Options& options,
                     std::function<void(std::shared_ptr<WebSocket>, lib::ErrorPtr)> done);

}  // namespace quorin::web
