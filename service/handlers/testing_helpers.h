// A server with the API's middleware and routes on a scratch socket, the
// clients the tests talk to it with, and a record of the Error entries.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "lib/web/web_testing.h"
#include "service/auth/auth.h"
#include "service/event/event.h"
#include "service/handlers/handlers.h"
#include "service/utils/utils.h"

namespace quorin::handlers::testing {

inline const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";

// The Error entries logged since Clear, as "message: error text".
class ErrorLog final : public log::Hook {
 public:
  // The logger keeps its hooks: one record for the whole test program.
  static ErrorLog& Get() {
    static const auto hook = [] {
      auto h = std::make_shared<ErrorLog>();
      log::Std().AddHook(h);
      return h;
    }();
    return *hook;
  }
  std::vector<log::Level> Levels() const override { return {log::Level::Error}; }
  void Fire(const log::Entry& e) override {
    auto error = e.fields.find("error");
    std::lock_guard hold(lock_);
    entries_.push_back(e.message + ": " + (error == e.fields.end() ? "" : error->second.Text()));
    added_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard hold(lock_);
    return entries_;
  }
  // For entries logged after the reply went out: waits a while for count.
  std::vector<std::string> WaitEntries(std::size_t count) {
    std::unique_lock hold(lock_);
    added_.wait_for(hold, std::chrono::seconds(5), [&] { return entries_.size() >= count; });
    return entries_;
  }
  void Clear() {
    std::lock_guard hold(lock_);
    entries_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable added_;
  std::vector<std::string> entries_;
};

// The API's router with the test's own routes added after Register, served
// with the key check as the header gate.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::Key = kKey;
    // Long before any probe, whenever the program started.
    event::SetLastAwake(utils::MonoNow() - std::chrono::hours(1));
    ErrorLog::Get().Clear();
    Register(router_);
  }
  // Starts serving the first time.
  web::testing::TestServer& Serve() {
    if (!server_) {
      web::ServerOptions options;
      options.admit = Admit;
      server_.emplace(router_, options);
    }
    return *server_;
  }
  web::Router& Routes() { return router_; }

  // curl's output with -i (status line, headers, body) for args sent with
  // headers, by default those of a valid request.
  std::string Curl(const std::string& args, const std::string& headers = ValidHeaders()) {
    return web::testing::Shell("curl -sS -i --max-time 10 --unix-socket '" + server_->Path() + "' " + headers + " " +
                               args + " 2>&1");
  }
  static std::string ValidHeaders() { return "-H 'User-Agent: quorin' -H 'Auth-Key: " + kKey + "'"; }

 private:
  web::Router router_;
  std::optional<web::testing::TestServer> server_;
};

}  // namespace quorin::handlers::testing
