// Helpers for this package's tests: access to a record's run state, an
// empty registry per test, and the events and log entries seen meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "service/event/event.h"
#include "service/profile/internal.h"

namespace quorin::profile {

struct TestAccess {
  struct Published {
    std::string status;
    std::int64_t timestamp = 0;
    std::string serverAddr;
    std::string clientAddr;
  };

  static void Publish(Profile& p, const Published& s) {
    std::lock_guard hold(p.stateLock);
    p.Status = s.status;
    p.Timestamp = s.timestamp;
    p.ServerAddr = s.serverAddr;
    p.ClientAddr = s.clientAddr;
  }
  static std::string Status(const Profile& p) {
    std::lock_guard hold(p.stateLock);
    return p.Status;
  }
  static void SetRunning(Profile& p, bool running) {
    std::lock_guard hold(p.stateLock);
    p.state = running;
  }
  static bool Running(const Profile& p) {
    std::lock_guard hold(p.stateLock);
    return p.state;
  }
  static void SetStop(Profile& p, bool stop) { p.stop = stop; }
  static bool Stopping(const Profile& p) { return p.stop; }
  static token::TokenPtr& Token(Profile& p) { return p.token; }

  // The run's OpenVPN has been started and not yet reaped.
  static bool Launched(const Profile& p) {
    std::lock_guard hold(p.stateLock);
    return p.cmd && !p.cmd->Reaped();
  }
  static std::vector<std::string> Files(const Profile& p) { return p.remPaths; }
  static void ParseLine(Profile& p, const std::string& line) { p.parseLine(line); }
  static bool AuthFailed(const Profile& p) { return p.authFailed; }
  static void ResetPackage() {
    Registry& r = Profiles();
    std::unique_lock hold(r.lock);
    r.profiles.clear();
    r.pending.clear();
    r.shutdown = false;
  }
  static bool Pending(const std::string& id) {
    Registry& r = Profiles();
    std::shared_lock hold(r.lock);
    return r.pending.contains(id);
  }

  static void Update(Profile& p) { p.update(); }
  static void PushOutput(Profile& p, std::string_view line) { p.pushOutput(line); }
  [[nodiscard]] static std::pair<std::string, Err> WriteAuth(Profile& p) { return p.writeAuth(); }
  [[nodiscard]] static std::pair<std::string, Err> Write(Profile& p) { return p.write(); }
  [[nodiscard]] static std::pair<std::string, Err> WriteUp(Profile& p) { return p.writeUp(); }
  [[nodiscard]] static std::pair<std::string, Err> WriteDown(Profile& p) { return p.writeDown(); }
  [[nodiscard]] static std::pair<std::string, Err> WriteBlock(Profile& p) { return p.writeBlock(); }
};

namespace testing_helpers {

inline ProfilePtr NewProfile(const std::string& id) {
  auto p = std::make_shared<Profile>();
  p->Id = id;
  p->Init();
  return p;
}

// Enters p under its id as a start does, replacing any entry.
inline void Register(const ProfilePtr& p) {
  Registry& r = Profiles();
  std::unique_lock hold(r.lock);
  r.profiles[p->Id] = p;
}

// Every test starts with an empty registry.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { TestAccess::ResetPackage(); }
};

// Collects the events published while it lives.
class Events {
 public:
  Events() : stream_(listener_->Listen()) {}
  ~Events() { listener_->Close(); }

  // The next event within a second, or null.
  event::EventPtr Next() {
    return stream_->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1)).event;
  }
  // The next event of type within timeout, skipping others, or null.
  event::EventPtr NextOf(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      event::EventPtr ev = stream_->ReceiveUntil(deadline).event;
      if (!ev || ev->Type == type) return ev;
    }
  }
  // Every event that arrives within timeout.
  std::vector<event::EventPtr> All(std::chrono::milliseconds timeout) {
    std::vector<event::EventPtr> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (event::EventPtr ev = stream_->ReceiveUntil(deadline).event) out.push_back(ev);
    return out;
  }
  // True when nothing more arrives within a short while.
  bool Quiet() {
    return !stream_->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).event;
  }

 private:
  std::shared_ptr<event::Listener> listener_ = event::NewListener();
  std::shared_ptr<event::Stream> stream_;
};

// Records every entry logged while it is installed (hooks stay installed
// for the rest of the test program).
class LogRecorder final : public log::Hook {
 public:
  struct Seen {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  static std::shared_ptr<LogRecorder> Install() {
    auto hook = std::make_shared<LogRecorder>();
    log::Std().AddHook(hook);
    return hook;
  }

  std::vector<log::Level> Levels() const override {
    return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warn, log::Level::Info};
  }
  void Fire(const log::Entry& e) override {
    Seen seen{e.level, e.message, {}};
    for (const auto& [key, value] : e.fields) seen.fields[key] = value.Text();
    std::lock_guard hold(lock_);
    entries_.push_back(std::move(seen));
  }
  std::vector<Seen> Entries() {
    std::lock_guard hold(lock_);
    return entries_;
  }
  std::vector<Seen> With(const std::string& message) {
    std::vector<Seen> out;
    for (Seen& e : Entries()) {
      if (e.message == message) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Seen> entries_;
};

}  // namespace testing_helpers
}  // namespace quorin::profile
