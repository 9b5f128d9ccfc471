// A server on a scratch unix socket for the web facility's tests, and the
// plain clients they talk to it with.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "lib/web/web.h"

namespace quorin::web::testing {

inline std::string scratchSocket() {
  static int n = 0;
  return ::testing::TempDir() + "web-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock";
}

// Serves router on a scratch socket for the test's scope.
class TestServer {
 public:
  TestServer(const Router& router, ServerOptions options = {}) : path_(scratchSocket()), server_(router, options) {
    ::unlink(path_.c_str());
    lib::ErrorPtr err = server_.Listen(path_);
    EXPECT_EQ(err, nullptr) << (err ? err->Text() : "");
    serving_ = std::thread([this] { reason_ = server_.Serve(); });
  }
  ~TestServer() {
    server_.Close();
    serving_.join();
  }

  const std::string& Path() const { return path_; }
  Server& Get() { return server_; }
  // Waits for Serve to return and gives its reason.
  std::string StopReason() {
    serving_.join();
    serving_ = std::thread([] {});
    return reason_ ? reason_->Text() : "";
  }

 private:
  std::string path_;
  Server server_;
  lib::ErrorPtr reason_;
  std::thread serving_;
};

// A client socket connected to path, closed at the end of scope.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes, or until the text holds until, or
  // until nothing has come for quiet.
  std::string Receive(std::string_view until = {}, std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    std::string got;
    std::array<char, 65536> buf;
    while (until.empty() || got.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
  }
  bool ClosedByPeer() const { return closedByPeer_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// Runs a shell command line and gives its standard output.
inline std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf;
  for (std::size_t n; pipe && (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
  return out;
}

}  // namespace quorin::web::testing
