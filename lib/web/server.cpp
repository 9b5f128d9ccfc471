#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

uid_t peerUser(Socket& socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return kUnknownUser;
  return cred.uid;
}

// Beast's rule for a reply: these statuses carry neither a body nor its length.
bool bodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// A reply's status line and header block, as Beast writes them. The last
// one is kept: pollers are sent the same head again and again, and making
// it costs more than the rest of their request.
class ReplyHead {
 public:
  const std::string& For(int status, const Headers& headers, std::optional<std::size_t> length, bool keepOpen) {
    if (made_ && length == length_ && status == status_ && keepOpen == keepOpen_ && headers == headers_) return bytes_;
    made_ = true;
    status_ = status;
    headers_ = headers;
    length_ = length;
    keepOpen_ = keepOpen;
    bytes_ = serialized(status, headers, length, keepOpen);
    return bytes_;
  }

 private:
  static std::string serialized(int status, const Headers& headers, std::optional<std::size_t> length, bool keepOpen) {
    http::response<http::empty_body> head(static_cast<http::status>(status), 11);
    // The names are distinct already: no search for an earlier one.
    for (const auto& [name, value] : headers) head.insert(name, value);
    if (length) head.content_length(*length);
    // Keeping the connection is HTTP/1.1's default: only closing is said.
    if (!keepOpen) head.set(http::field::connection, "close");
    http::response_serializer<http::empty_body> serializer(head);
    std::string bytes;
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
      std::size_t size = 0;
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
          bytes.append(static_cast<const char*>(piece.data()), piece.size());
        }
        size = beast::buffer_bytes(buffers);
      });
      serializer.consume(size);
    }
    return bytes;
  }

  bool made_ = false;
  int status_ = 0;
  Headers headers_;
  std::optional<std::size_t> length_;
  bool keepOpen_ = false;
  std::string bytes_;
};

// What a connection keeps of its largest reply for the next one.
constexpr std::size_t kKeptReplyBytes = 64 << 10;

// Room for the fields of most requests, so that they are not moved as they come.
constexpr std::size_t kUsualFields = 8;

// Parses a request straight into what the handlers see: Beast reads the
// bytes, and its callbacks fill the request, with no container of Beast's
// between the two.
class RequestParser final : public http::basic_parser<true> {
 public:
  Request request;
  // As received, for a WebSocket handshake.
  std::string target;
  int version = 11;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view raw, int v,
                       beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    target.assign(raw.data(), raw.size());
    version = v;
    const std::string_view all = target;
    const auto query = all.find('?');
    request.path = all.substr(0, query);
    if (query != std::string_view::npos) request.query = all.substr(query + 1);
    request.headers.reserve(kUsualFields);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  // The parser has held the length to the limit already.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) request.body.reserve(*length);
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
};

// The request again as Beast's message, for its WebSocket handshake.
http::request<http::string_body> beastRequest(const Request& r, const RequestParser& parsed) {
  http::request<http::string_body> m;
  m.method_string(r.method);
  m.target(parsed.target);
  m.version(parsed.version);
  for (const auto& [name, value] : r.headers) m.insert(name, value);
  m.body() = r.body;
  return m;
}

}  // namespace

class Connection;

// An I/O thread with a context of its own, so that its connections never
// hand work to another thread or wait for one; it accepts them itself. It
// also ends the requests of its connections that have run past their
// deadline, checking them every tick while it has any: cheaper than a
// timer set for every read and write.
struct IoThread {
  explicit IoThread(std::chrono::milliseconds tick) : tick(tick) {}

  void Add(Connection* c);
  void Remove(Connection* c);
  void armSweep();
  void sweep();

  // Handlers still queued in it hold the server; it goes before the rest.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  const std::chrono::milliseconds tick;
  asio::steady_timer sweeper{io};
  std::unordered_set<Connection*> live;  // not taken over, not closed
  bool sweeping = false;
  // Its own descriptor of the listening socket: the connections it
  // accepts are its own from the start.
  std::optional<Local::acceptor> acceptor;
  asio::steady_timer acceptPause{io};
  std::chrono::milliseconds acceptPauseLength{0};  // none while accepting succeeds
  std::size_t serving = 0;                         // its open connections, under the server's lock
  // Shared by its connections, whose pollers mostly get the same head.
  ReplyHead replyHead;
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
  HandlerPool handlers;
  std::string socketPath;
  // I/O threads whose accepting is paused, and what began the pauses.
  std::atomic<std::size_t> acceptPaused = 0;
  boost::system::error_code acceptShort;  // under lock

  std::mutex lock;
  std::condition_variable changed;
  std::unordered_set<std::shared_ptr<Connection>> connections;  // not taken over
  std::size_t open = 0;                                          // taken over ones too
  std::map<uid_t, std::size_t> openByUser;                       // of open, by peer user
  bool shuttingDown = false;
  std::promise<lib::ErrorPtr> served;
  bool servedSet = false;

  void accept(IoThread& thread);
  void pauseAccepting(IoThread& thread, const boost::system::error_code& ec);
  void admit(Socket socket, IoThread& accepting);
  IoThread& leastBusyLocked(IoThread& accepting);
  // Takes no new connection from now on; gives those that are open.
  std::vector<std::shared_ptr<Connection>> stopServing();
  void endServing(lib::ErrorPtr reason);
  void closeListener();
  void forget(const std::shared_ptr<Connection>& c, bool stillOpen);
  void closed(uid_t user, IoThread& thread);
  void releaseLocked(uid_t user, IoThread& thread);
};

// One client connection: reads a request, runs a quick route's handlers or
// hands a blocking one's to the pool, writes the reply, and so on until it
// closes or is taken over. Everything but a blocking handler runs on the
// connection's I/O thread.
class Connection final : public Upgradable, public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<Server::Impl> server, IoThread& thread, Socket socket, uid_t user)
      : server_(std::move(server)), thread_(thread), socket_(std::move(socket)), user_(user) {}

  uid_t User() const { return user_; }
  IoThread& Thread() const { return thread_; }
  bool PastDeadline(Clock::time_point now) const { return deadline_ <= now; }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      // A shutdown may have closed it first.
      if (self->closed_) return;
      self->thread_.Add(self.get());
      // For replies written at once; the asynchronous operations do not mind.
      beast::error_code ignored;
      self->socket_.non_blocking(true, ignored);
      self->waitForRequest();
    });
  }
  // On the connection's I/O thread.
  void Expire() { close(); }
  // Closes at once when no request is in progress; otherwise after its reply.
  void CloseIdle() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->closeAfterReply_ = true;
      if (self->idle_) self->close();
    });
  }
  void CloseNow() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  TakenOver TakeOver(const Request& request) override {
    takenOver_ = true;
    thread_.Remove(this);
    beast::error_code ignored;
    socket_.non_blocking(false, ignored);
    server_->forget(shared_from_this(), true);
    return TakenOver{SocketStream(std::move(socket_)), std::move(buffer_), beastRequest(request, *parser_),
                     [server = server_, user = user_, &thread = thread_] { server->closed(user, thread); }};
  }
  Executor GetExecutor() override { return socket_.get_executor(); }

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
    socket_.async_read_some(buffer_.prepare(limit - seen.size()),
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

    const Request& request = parser_->request;
    resolved_ = server_->router.Resolve(request.method, request.path);
    const bool admitted = !server_->options.admit || server_->options.admit(request);
    // A redirect runs no middleware: it is answered on the header alone,
    // before the gate, and its body is never read.
    if (resolved_.redirect) return redirect(admitted);
    if (!admitted) return refuse(http::status::unauthorized, false);
    if (EqualsNoCase(request.Header("Expect"), "100-continue")) {
      return asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatchRequest();
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse(http::status::payload_too_large);
      if (ec) return self->close();
      self->dispatchRequest();
    });
  }

  void redirect(bool admitted) {
    Response r = std::move(*resolved_.redirect);
    const std::string& query = parser_->request.query;
    if (!query.empty()) r.headers["Location"] += "?" + query;
    // An unread body would be taken for the next request; a client without
    // the key holds no connection.
    keepAlive_ = parser_->keep_alive() && parser_->is_done() && admitted;
    writeReply(std::move(r));
  }

  void dispatchRequest() {
    deadline_ = Clock::time_point::max();
    keepAlive_ = parser_->keep_alive();
    Request& request = parser_->request;
    request.params = std::move(resolved_.params);
    if (resolved_.kind == Router::Kind::Quick) return runHandlers(std::move(request), resolved_.chain);
    server_->handlers.Post([self = shared_from_this(), request = std::move(request),
                                   chain = resolved_.chain]() mutable {
      self->runHandlers(std::move(request), chain);
    });
  }

  // On the I/O thread for a quick route, else on a handler thread. A failure
  // that escapes the chain ends only this connection.
  void runHandlers(Request&& request, std::span<const Handler> chain) {
    Context c(std::move(request), chain);
    c.connection = std::static_pointer_cast<Upgradable>(shared_from_this());
    try {
      c.Next();
    } catch (...) {
      return CloseNow();
    }
    c.connection.reset();
    if (c.takenOver) return;
    if (socket_.get_executor().running_in_this_thread()) return writeReply(std::move(c.response));
    asio::post(socket_.get_executor(), [self = shared_from_this(), response = std::move(c.response)]() mutable {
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

  void writeReply(Response&& response) {
    // Whoever was refused holds no connection.
    if (response.status == static_cast<int>(http::status::unauthorized)) keepAlive_ = false;
    keepOpen_ = keepAlive_ && !closeAfterReply_;
    const bool withBody = !bodiless(response.status);
    out_ = thread_.replyHead.For(response.status, response.headers, withBody ? std::optional(response.body.size()) : std::nullopt,
                     keepOpen_);
    if (withBody) out_ += response.body;
    // A reply that fits the socket's buffer goes out at once, in one piece,
    // without a trip through the I/O loop; the rest as the peer reads.
    beast::error_code ec;
    const std::size_t written = socket_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || (!ec && written < out_.size())) {
      deadline_ = Clock::now() + server_->options.writeTimeout;
      asio::async_write(socket_, asio::buffer(out_) + (ec ? 0 : written),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->replied(ec); });
      return;
    }
    // The next request may be in the buffer already: read on from the
    // loop, so that a stream of them does not nest calls without end.
    if (!ec && buffer_.size() != 0) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->replied({}); });
      return;
    }
    replied(ec);
  }

  void replied(beast::error_code ec) {
    if (out_.capacity() > kKeptReplyBytes) std::string().swap(out_);
    if (ec || !keepOpen_) return close();
    waitForRequest();
  }

  void close() {
    if (closed_ || takenOver_) return;
    closed_ = true;
    thread_.Remove(this);
    // The slot is free before the peer can see the end.
    server_->forget(shared_from_this(), false);
    beast::error_code ignored;
    socket_.close(ignored);
  }

  std::shared_ptr<Server::Impl> server_;
  IoThread& thread_;
  // A plain socket: a stream's timers cost every connection, and deadlines
  // are kept by the sweep.
  Socket socket_;
  // When the request being read or the reply being written is given up.
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;  // the reply being written
  // Where the request being read goes, known from its header.
  Router::Resolved resolved_;
  bool keepAlive_ = true;
  bool keepOpen_ = true;  // after the reply being written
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
  armSweep();
}

void IoThread::armSweep() {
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
  sweeping = !live.empty();
  if (sweeping) armSweep();
}

// On the I/O thread.
void Server::Impl::accept(IoThread& t) {
  t.acceptor->async_accept(t.io.get_executor(), [self = shared_from_this(), &t](beast::error_code ec, Socket socket) {
    if (ec) return self->pauseAccepting(t, ec);
    if (t.acceptPauseLength.count() != 0) {
      t.acceptPauseLength = std::chrono::milliseconds(0);
      // Once the last thread is back; only now, as short of descriptors
      // the log could not be written.
      if (self->acceptPaused.fetch_sub(1) == 1) {
        beast::error_code shortOf;
        {
          std::lock_guard hold(self->lock);
          shortOf = self->acceptShort;
        }
        log::Warn("web: Accept failed, paused", {{"error", failure("accept", shortOf)}});
      }
    }
    self->admit(std::move(socket), t);
    self->accept(t);
  });
}

// The listening socket stays readable while descriptors are short, so
// accepting again at once would spin.
void Server::Impl::pauseAccepting(IoThread& t, const boost::system::error_code& ec) {
  if (!acceptFailurePasses(ec) || !t.acceptor->is_open()) return endServing(failure("accept", ec));
  if (t.acceptPauseLength.count() == 0) {
    if (acceptPaused.fetch_add(1) == 0) {
      std::lock_guard hold(lock);
      acceptShort = ec;
    }
    t.acceptPauseLength = kFirstAcceptPause;
  } else {
    t.acceptPauseLength = std::min(2 * t.acceptPauseLength, kLongestAcceptPause);
  }
  t.acceptPause.expires_after(t.acceptPauseLength);
  t.acceptPause.async_wait([self = shared_from_this(), &t](beast::error_code waited) {
    if (!waited && t.acceptor->is_open()) self->accept(t);
  });
}

void Server::Impl::admit(Socket socket, IoThread& accepting) {
  const uid_t user = peerUser(socket);
  std::shared_ptr<Connection> c;
  {
    std::lock_guard hold(lock);
    if (shuttingDown) return;
    std::size_t& ofUser = openByUser[user];
    if (open >= options.maxConnections || ofUser >= options.maxConnectionsPerUser) {
      if (ofUser == 0) openByUser.erase(user);
      return;  // the socket closes as it goes out of scope
    }
    IoThread& thread = leastBusyLocked(accepting);
    if (&thread != &accepting) {
      beast::error_code ec;
      const int fd = socket.release(ec);
      Socket moved(thread.io);
      if (ec || moved.assign(Local(), fd, ec)) {
        if (fd >= 0 && !moved.is_open()) ::close(fd);
        if (ofUser == 0) openByUser.erase(user);
        return;
      }
      socket = std::move(moved);
    }
    c = std::make_shared<Connection>(shared_from_this(), thread, std::move(socket), user);
    connections.insert(c);
    ++open;
    ++ofUser;
    ++thread.serving;
  }
  c->Start();
}

// Whichever thread a connection arrives on, so that no thread waits for
// another; unless it serves two or more than another, which then takes it.
IoThread& Server::Impl::leastBusyLocked(IoThread& accepting) {
  IoThread* least = &accepting;
  for (const auto& t : ioThreads) {
    if (t->serving < least->serving) least = t.get();
  }
  return least->serving + 1 < accepting.serving ? *least : accepting;
}

std::vector<std::shared_ptr<Connection>> Server::Impl::stopServing() {
  std::vector<std::shared_ptr<Connection>> current;
  {
    // The set is copied out because forget erases from it, under this lock, while the caller goes
    // through the list.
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
  // A promise can be set only once; the first reason stands and later ones are dropped.
  if (servedSet) return;
  servedSet = true;
  served.set_value(std::move(reason));
}

// Returns once the socket file is gone, so a caller of Shutdown or Close
// finds no listener left. Never called on an I/O thread.
void Server::Impl::closeListener() {
  bool wasOpen = false;
  for (const auto& t : ioThreads) {
    std::promise<bool> closed;
    asio::post(t->io, [&t = *t, &closed] {
      t.acceptPause.cancel();
      const bool open = t.acceptor && t.acceptor->is_open();
      beast::error_code ignored;
      if (open) t.acceptor->close(ignored);
      closed.set_value(open);
    });
    wasOpen = closed.get_future().get() || wasOpen;
  }
  if (wasOpen) ::unlink(socketPath.c_str());
}

void Server::Impl::forget(const std::shared_ptr<Connection>& c, bool stillOpen) {
  std::lock_guard hold(lock);
  if (connections.erase(c) && !stillOpen) releaseLocked(c->User(), c->Thread());
  changed.notify_all();
}

void Server::Impl::closed(uid_t user, IoThread& thread) {
  std::lock_guard hold(lock);
  releaseLocked(user, thread);
}

void Server::Impl::releaseLocked(uid_t user, IoThread& thread) {
  --open;
  --thread.serving;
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
  impl_->connections.clear();
  impl_->ioThreads.clear();
}

lib::ErrorPtr Server::Listen(const std::string& path) {
  beast::error_code ec;
  Local::acceptor acceptor(impl_->ioThreads.front()->io);
  if (acceptor.open(Local(), ec) || acceptor.bind(Local::endpoint(path), ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return failure("listen unix " + path, ec);
  }
  for (std::size_t i = 1; i < impl_->ioThreads.size(); ++i) {
    IoThread& t = *impl_->ioThreads[i];
    t.acceptor.emplace(t.io);
    const int copy = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || t.acceptor->assign(Local(), copy, ec)) {
      if (copy >= 0) ::close(copy);
      for (const auto& other : impl_->ioThreads) other->acceptor.reset();
      ::unlink(path.c_str());
      return failure("listen unix " + path, copy < 0 ? beast::error_code(errno, boost::system::system_category()) : ec);
    }
  }
  impl_->socketPath = path;
  impl_->ioThreads.front()->acceptor.emplace(std::move(acceptor));
  return nullptr;
}

lib::ErrorPtr Server::Serve() {
  if (!impl_->ioThreads.front()->acceptor) return std::make_shared<ServerError>("http: Server is not listening");
  std::future<lib::ErrorPtr> served = impl_->served.get_future();
  for (const auto& t : impl_->ioThreads) asio::post(t->io, [impl = impl_, &t = *t] { impl->accept(t); });
  return served.get();
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  for (const auto& c : impl_->stopServing()) c->CloseIdle();
  std::unique_lock hold(impl_->lock);
  // A timeout closes nothing; busy connections go on until they finish or Close is called.
  return impl_->changed.wait_for(hold, deadline, [&] { return impl_->connections.empty(); });
}

void Server::Close() {
  for (const auto& c : impl_->stopServing()) c->CloseNow();
}

std::pair<std::shared_ptr<WebSocket>, lib::ErrorPtr> Upgrade(Context& c, const WebSocket::Options& options) {
  auto connection = std::static_pointer_cast<Upgradable>(c.connection);
  if (!connection) return {nullptr, std::make_shared<ServerError>("websocket: no connection to take over")};
  // A quick route runs on the thread that would do the handshake: waiting
  // for it there would never end.
  if (connection->GetExecutor().running_in_this_thread()) {
    return {nullptr, std::make_shared<ServerError>("websocket: upgrade from a quick route")};
  }
  c.takenOver = true;
  std::promise<std::pair<std::shared_ptr<WebSocket>, lib::ErrorPtr>> result;
  asio::dispatch(connection->GetExecutor(), [&] {
    acceptWebSocket(connection->TakeOver(c.request), options, [&](std::shared_ptr<WebSocket> ws, lib::ErrorPtr err) {
      result.set_value({std::move(ws), std::move(err)});
    });
  });
  return result.get_future().get();
}

}  // namespace quorin::web
