#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "lib/log/log.h"
#include "lib/web/internal.h"
#include "lib/web/pool.h"

namespace quorin::web {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// A handler thread without work for this long ends; an idle service keeps none.
constexpr auto kIdleHandlerThread = std::chrono::seconds(10);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Accepting pauses this long after a failure that passes, twice as long
// after each further one, up to the longest.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// How often an I/O thread looks for requests past their deadline.
constexpr std::chrono::milliseconds kShortestTick{1};
constexpr std::chrono::milliseconds kLongestTick{1000};
// Whose connection it is, when the kernel cannot tell.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

lib::ErrorPtr failure(const std::string& what, const boost::system::error_code& ec) {
  return std::make_shared<ServerError>(what + ": " + ec.message());
}

// Out of descriptors or memory for now, or an accept cut short: accepting
// again later may succeed.
bool acceptFailurePasses(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      return true;
    default:
      return false;
  }
}

uid_t peerUser(Local::socket& socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return kUnknownUser;
  return cred.uid;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !CaseLess()(a, b) && !CaseLess()(b, a);
}

Request requestOf(const http::request<http::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  const auto query = target.find('?');
  r.path = std::string(target.substr(0, query));
  if (query != std::string_view::npos) r.query = std::string(target.substr(query + 1));
  for (const auto& field : msg) r.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  return r;
}

}  // namespace

class Connection;

// An I/O thread with a context of its own, so that its connections never
// hand work to another thread or wait for one. It also ends the requests
// of its connections that have run past their deadline, checking them
// every tick while it has any: cheaper than a timer set for every read
// and write.
struct IoThread {
  explicit IoThread(std::chrono::milliseconds tick) : tick(tick) {}

  void Add(Connection* c);
  void Remove(Connection* c);
  void sweep();

  // Handlers still queued in it hold the server; it goes before the rest.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  const std::chrono::milliseconds tick;
  asio::steady_timer sweeper{io};
  std::unordered_set<Connection*> live;  // not taken over, not closed
  bool sweeping = false;
  std::thread thread;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const Router& router, ServerOptions options)
      : router(router),
        options(std::move(options)),
        ioThreads(makeIoThreads(this->options)),
        handlers(this->options.maxConnections, kIdleHandlerThread) {}

  static std::vector<std::unique_ptr<IoThread>> makeIoThreads(const ServerOptions& o) {
    const auto tick = std::clamp(std::min(o.readTimeout, o.writeTimeout) / 10, kShortestTick, kLongestTick);
    std::vector<std::unique_ptr<IoThread>> threads;
    for (std::size_t i = 0; i < std::max<std::size_t>(o.ioThreads, 1); ++i) threads.push_back(std::make_unique<IoThread>(tick));
    return threads;
  }

  const Router& router;
  const ServerOptions options;
  std::vector<std::unique_ptr<IoThread>> ioThreads;
  std::size_t nextIoThread = 0;  // on the listener's thread
  HandlerPool handlers;
  // The listener and its pause after a failure live on the first I/O
  // thread; both go before it.
  std::optional<Local::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause{std::in_place, listenerContext()};
  std::chrono::milliseconds acceptPauseLength{0};  // none while accepting succeeds
  boost::system::error_code acceptShort;          // what began the pauses
  std::string socketPath;

  std::mutex lock;
  std::condition_variable changed;
  std::unordered_set<std::shared_ptr<Connection>> connections;  // not taken over
  std::size_t open = 0;                                          // taken over ones too
  std::map<uid_t, std::size_t> openByUser;                       // of open, by peer user
  bool shuttingDown = false;
  std::promise<lib::ErrorPtr> served;
  bool servedSet = false;

  asio::io_context& listenerContext() { return ioThreads.front()->io; }
  void accept();
  void pauseAccepting(const boost::system::error_code& ec);
  void admit(Local::socket socket, IoThread& thread);
  // Takes no new connection from now on; gives those that are open.
  std::vector<std::shared_ptr<Connection>> stopServing();
  void endServing(lib::ErrorPtr reason);
  void closeListener();
  void forget(const std::shared_ptr<Connection>& c, bool stillOpen);
  void closed(uid_t user);
  void releaseLocked(uid_t user);
};

// One client connection: reads a request, runs a quick route's handlers or
// hands a blocking one's to the pool, writes the reply, and so on until it
// closes or is taken over. Everything but a blocking handler runs on the
// connection's I/O thread.
class Connection final : public Upgradable, public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<Server::Impl> server, IoThread& thread, Local::socket socket, uid_t user)
      : server_(std::move(server)), thread_(thread), stream_(std::move(socket)), user_(user) {}

  uid_t User() const { return user_; }
  bool PastDeadline(Clock::time_point now) const { return deadline_ <= now; }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->thread_.Add(self.get());
      self->waitForRequest();
    });
  }
  // On the connection's I/O thread.
  void Expire() { close(); }
  // Closes at once when no request is in progress; otherwise after its reply.
  void CloseIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->closeAfterReply_ = true;
      if (self->idle_) self->close();
    });
  }
  void CloseNow() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  TakenOver TakeOver() override {
    takenOver_ = true;
    thread_.Remove(this);
    server_->forget(shared_from_this(), true);
    return TakenOver{std::move(stream_), std::move(buffer_), parser_->release(),
                     [server = server_, user = user_] { server->closed(user); }};
  }
  Executor GetExecutor() override { return stream_.get_executor(); }

 private:
  void waitForRequest() {
    idle_ = buffer_.size() == 0;
    deadline_ = Clock::now() + server_->options.readTimeout;
    readHeader();
  }

  void readHeader() {
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t limit = server_->options.maxHeaderBytes;
    const auto end = seen.substr(0, limit).find(kHeaderEnd);
    if (end != std::string_view::npos) return parseHeader(end + kHeaderEnd.size());
    if (seen.size() >= limit) return refuse(http::status::request_header_fields_too_large);
    stream_.async_read_some(buffer_.prepare(limit - seen.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->idle_ = false;
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void parseHeader(std::size_t headerBytes) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(headerBytes));
    parser_->body_limit(server_->options.maxBodyBytes);
    beast::error_code ec;
    parser_->put(asio::buffer(buffer_.data().data(), headerBytes), ec);
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec || !parser_->is_header_done()) return refuse(http::status::bad_request);
    buffer_.consume(headerBytes);

    const auto& header = parser_->get();
    request_ = requestOf(header);
    resolved_ = server_->router.Resolve(request_.method, request_.path);
    const bool admitted = !server_->options.admit || server_->options.admit(request_);
    // A redirect runs no middleware: it is answered on the header alone,
    // before the gate, and its body is never read.
    if (resolved_.redirect) return redirect(admitted);
    if (!admitted) return refuse(http::status::unauthorized, false);
    if (equalsNoCase(header[http::field::expect], "100-continue")) {
      return asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatchRequest();
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse(http::status::payload_too_large);
      if (ec) return self->close();
      self->dispatchRequest();
    });
  }

  void redirect(bool admitted) {
    Response r = std::move(*resolved_.redirect);
    if (!request_.query.empty()) r.headers["Location"] += "?" + request_.query;
    // An unread body would be taken for the next request; a client without
    // the key holds no connection.
    keepAlive_ = parser_->get().keep_alive() && parser_->is_done() && admitted;
    writeReply(std::move(r));
  }

  void dispatchRequest() {
    deadline_ = Clock::time_point::max();
    auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    request_.params = std::move(resolved_.params);
    request_.body = std::move(msg.body());
    if (resolved_.kind == Router::Kind::Quick) return runHandlers(std::move(request_), std::move(resolved_.chain));
    server_->handlers.Post([self = shared_from_this(), request = std::move(request_),
                                   chain = std::move(resolved_.chain)]() mutable {
      self->runHandlers(std::move(request), std::move(chain));
    });
  }

  // On the I/O thread for a quick route, else on a handler thread. A failure
  // that escapes the chain ends only this connection.
  void runHandlers(Request request, std::vector<Handler> chain) {
    Context c(std::move(request), std::move(chain));
    c.connection = std::static_pointer_cast<Upgradable>(shared_from_this());
    try {
      c.Next();
    } catch (...) {
      return CloseNow();
    }
    c.connection.reset();
    if (c.takenOver) return;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), response = std::move(c.response)]() mutable {
      self->writeReply(std::move(response));
    });
  }

  void refuse(http::status status, bool withText = true) {
    Response r;
    r.status = static_cast<int>(status);
    if (withText) {
      r.headers["Content-Type"] = "text/plain; charset=utf-8";
      r.body = std::to_string(r.status) + " " + std::string(http::obsolete_reason(status));
    }
    keepAlive_ = false;
    writeReply(std::move(r));
  }

  void writeReply(Response response) {
    // Whoever was refused holds no connection.
    if (response.status == static_cast<int>(http::status::unauthorized)) keepAlive_ = false;
    auto reply = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
    for (auto& [name, value] : response.headers) reply->set(name, value);
    reply->body() = std::move(response.body);
    reply->keep_alive(keepAlive_ && !closeAfterReply_);
    reply->prepare_payload();
    deadline_ = Clock::now() + server_->options.writeTimeout;
    http::async_write(stream_, *reply, [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
      if (ec || !reply->keep_alive()) return self->close();
      self->waitForRequest();
    });
  }

  void close() {
    if (closed_ || takenOver_) return;
    closed_ = true;
    thread_.Remove(this);
    // The slot is free before the peer can see the end.
    server_->forget(shared_from_this(), false);
    beast::error_code ignored;
    stream_.socket().shutdown(Local::socket::shutdown_both, ignored);
    stream_.close();
  }

  std::shared_ptr<Server::Impl> server_;
  IoThread& thread_;
  SocketStream stream_;
  // When the request being read or the reply being written is given up.
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The request being read, taken from its header, and where it goes.
  Request request_;
  Router::Resolved resolved_;
  bool keepAlive_ = true;
  bool idle_ = true;
  bool closeAfterReply_ = false;
  bool closed_ = false;
  bool takenOver_ = false;
  const uid_t user_;
};

void IoThread::Add(Connection* c) {
  live.insert(c);
  if (sweeping) return;
  sweeping = true;
  sweeper.expires_after(tick);
  sweeper.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void IoThread::Remove(Connection* c) { live.erase(c); }

void IoThread::sweep() {
  const auto now = Connection::Clock::now();
  std::vector<Connection*> expired;
  for (Connection* c : live) {
    if (c->PastDeadline(now)) expired.push_back(c);
  }
  for (Connection* c : expired) c->Expire();
  if (live.empty()) {
    sweeping = false;
    return;
  }
  sweeper.expires_after(tick);
  sweeper.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

// On the listener's thread.
void Server::Impl::accept() {
  IoThread& next = *ioThreads[nextIoThread++ % ioThreads.size()];
  acceptor->async_accept(next.io, [self = shared_from_this(), &next](beast::error_code ec, Local::socket socket) {
    if (ec) return self->pauseAccepting(ec);
    if (self->acceptPauseLength.count() != 0) {
      // Only now: short of descriptors, the log could not be written.
      log::Warn("web: Accept failed, paused", {{"error", failure("accept", self->acceptShort)}});
      self->acceptPauseLength = std::chrono::milliseconds(0);
    }
    self->admit(std::move(socket), next);
    self->accept();
  });
}

// The listening socket stays readable while descriptors are short, so
// accepting again at once would spin.
void Server::Impl::pauseAccepting(const boost::system::error_code& ec) {
  if (!acceptFailurePasses(ec) || !acceptor->is_open()) return endServing(failure("accept", ec));
  if (acceptPauseLength.count() == 0) {
    acceptShort = ec;
    acceptPauseLength = kFirstAcceptPause;
  } else {
    acceptPauseLength = std::min(2 * acceptPauseLength, kLongestAcceptPause);
  }
  acceptPause->expires_after(acceptPauseLength);
  acceptPause->async_wait([self = shared_from_this()](beast::error_code waited) {
    if (!waited && self->acceptor->is_open()) self->accept();
  });
}

void Server::Impl::admit(Local::socket socket, IoThread& thread) {
  const uid_t user = peerUser(socket);
  std::shared_ptr<Connection> c;
  {
    std::lock_guard hold(lock);
    if (shuttingDown) return;
    std::size_t& ofUser = openByUser[user];
    if (open < options.maxConnections && ofUser < options.maxConnectionsPerUser) {
      c = std::make_shared<Connection>(shared_from_this(), thread, std::move(socket), user);
      connections.insert(c);
      ++open;
      ++ofUser;
    } else if (ofUser == 0) {
      openByUser.erase(user);
    }
  }
  if (c) c->Start();  // else the socket closes as it goes out of scope
}

std::vector<std::shared_ptr<Connection>> Server::Impl::stopServing() {
  std::vector<std::shared_ptr<Connection>> current;
  {
    std::lock_guard hold(lock);
    shuttingDown = true;
    current.assign(connections.begin(), connections.end());
  }
  // The reason first: closing the listener ends the accept with its own.
  endServing(std::make_shared<ServerError>("http: Server closed"));
  closeListener();
  return current;
}

void Server::Impl::endServing(lib::ErrorPtr reason) {
  std::lock_guard hold(lock);
  if (servedSet) return;
  servedSet = true;
  served.set_value(std::move(reason));
}

// Returns once the socket file is gone, so a caller of Shutdown or Close
// finds no listener left. Never called on an I/O thread.
void Server::Impl::closeListener() {
  std::promise<void> done;
  asio::post(listenerContext(), [self = shared_from_this(), &done] {
    self->acceptPause->cancel();
    if (self->acceptor && self->acceptor->is_open()) {
      beast::error_code ignored;
      self->acceptor->close(ignored);
      ::unlink(self->socketPath.c_str());
    }
    done.set_value();
  });
  done.get_future().wait();
}

void Server::Impl::forget(const std::shared_ptr<Connection>& c, bool stillOpen) {
  std::lock_guard hold(lock);
  if (connections.erase(c) && !stillOpen) releaseLocked(c->User());
  changed.notify_all();
}

void Server::Impl::closed(uid_t user) {
  std::lock_guard hold(lock);
  releaseLocked(user);
}

void Server::Impl::releaseLocked(uid_t user) {
  --open;
  auto it = openByUser.find(user);
  if (--it->second == 0) openByUser.erase(it);
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(router, std::move(options))) {
  for (const auto& t : impl_->ioThreads) t->thread = std::thread([io = &t->io] { io->run(); });
}

Server::~Server() {
  Close();
  for (const auto& t : impl_->ioThreads) {
    t->work.reset();
    t->io.stop();
    t->thread.join();
  }
  impl_->handlers.Join();
  impl_->acceptPause.reset();
  impl_->acceptor.reset();
  impl_->connections.clear();
  impl_->ioThreads.clear();
}

lib::ErrorPtr Server::Listen(const std::string& path) {
  beast::error_code ec;
  Local::acceptor acceptor(impl_->listenerContext());
  if (acceptor.open(Local(), ec) || acceptor.bind(Local::endpoint(path), ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return failure("listen unix " + path, ec);
  }
  impl_->socketPath = path;
  impl_->acceptor.emplace(std::move(acceptor));
  return nullptr;
}

lib::ErrorPtr Server::Serve() {
  if (!impl_->acceptor) return std::make_shared<ServerError>("http: Server is not listening");
  std::future<lib::ErrorPtr> served = impl_->served.get_future();
  asio::post(impl_->listenerContext(), [impl = impl_] { impl->accept(); });
  return served.get();
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  for (const auto& c : impl_->stopServing()) c->CloseIdle();
  std::unique_lock hold(impl_->lock);
  return impl_->changed.wait_for(hold, deadline, [&] { return impl_->connections.empty(); });
}

void Server::Close() {
  for (const auto& c : impl_->stopServing()) c->CloseNow();
}

std::pair<std::shared_ptr<WebSocket>, lib::ErrorPtr> Upgrade(Context& c, const WebSocket::Options& options) {
  auto connection = std::static_pointer_cast<Upgradable>(c.connection);
  if (!connection) return {nullptr, std::make_shared<ServerError>("websocket: no connection to take over")};
  c.takenOver = true;
  std::promise<std::pair<std::shared_ptr<WebSocket>, lib::ErrorPtr>> result;
  asio::dispatch(connection->GetExecutor(), [&] {
    acceptWebSocket(connection->TakeOver(), options, [&](std::shared_ptr<WebSocket> ws, lib::ErrorPtr err) {
      result.set_value({std::move(ws), std::move(err)});
    });
  });
  return result.get_future().get();
}

}  // namespace quorin::web
