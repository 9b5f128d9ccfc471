// Helpers for the connection engine's tests: a scripted OpenVPN in place of
// the bundle's, waits with a deadline, and profiles ready to start.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/profile/testing_helpers.h"
#include "service/utils/testing_helpers.h"

namespace quorin::profile::engine_testing {

using namespace std::chrono_literals;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::WriteText;

inline const std::string kOpenvpnPath =
    "/Applications/Quorin Connect Client.app/Contents/Resources/app/resources/quorin-openvpn";

// Runs until SIGINT ends it, as OpenVPN does, leaving nothing behind.
inline const std::string kUntilInterrupt = "exec sleep 1000\n";

// Pids of the processes whose parent is pid.
inline std::vector<std::string> ChildrenOf(pid_t pid) {
  std::vector<std::string> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(name);
  }
  return children;
}

// Puts a bash script with body in place of the bundle's OpenVPN.
inline void InstallFakeOpenvpn(const std::string& body) {
  ::unlink(kOpenvpnPath.c_str());
  WriteText(kOpenvpnPath, "#!/bin/bash\n" + body);
  ASSERT_EQ(::chmod(kOpenvpnPath.c_str(), 0755), 0);
}

// Polls pred until it holds, for at most timeout.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The fake clock of these tests, installed for its scope: a pause returns
// at once and moves time on, except a connect watchdog's 60 s after the
// first firingWatchdogs: those last until their run ends, so runs started
// with the watchdog armed keep running. onSleep sees each pause on the
// pausing thread, before it returns. The installed clock owns its state: a
// task still pausing after the scope never meets a dead object.
class EngineClock {
 public:
  using OnSleep = std::function<void(std::chrono::nanoseconds)>;

  explicit EngineClock(OnSleep onSleep = {}, int firingWatchdogs = 0)
      : state_(std::make_shared<State>(std::move(onSleep), firingWatchdogs)), previous_(utils::SetClock(state_)) {}
  // The test's tasks end first: one still ending when the program exits
  // leaves its thread's library state to the leak checker.
  ~EngineClock() {
    JoinTasks();
    utils::SetClock(std::move(previous_));
  }
  EngineClock(const EngineClock&) = delete;
  EngineClock& operator=(const EngineClock&) = delete;

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard hold(state_->mu);
    state_->mono += d;
    state_->wall += std::chrono::duration_cast<utils::WallTime::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Slept() const {
    std::lock_guard hold(state_->mu);
    return state_->slept;
  }

 private:
  struct State final : utils::Clock {
    State(OnSleep onSleep, int firingWatchdogs) : onSleep(std::move(onSleep)), firing(firingWatchdogs) {}
    utils::MonoTime Mono() override {
      std::lock_guard hold(mu);
      return mono;
    }
    utils::WallTime Wall() override {
      std::lock_guard hold(mu);
      return wall;
    }
    void Sleep(std::chrono::nanoseconds d) override {
      pass(d);
      if (onSleep) onSleep(d);
    }
    bool Pause(std::chrono::nanoseconds d, const utils::Interrupt& interrupt) override {
      if (interrupt.IsSet()) return false;
      const bool holds = pass(d);
      if (onSleep) onSleep(d);
      if (holds) interrupt.Wait();
      return !interrupt.IsSet();
    }
    // Moves time on by d; true for a watchdog's pause past the firing ones.
    bool pass(std::chrono::nanoseconds d) {
      std::lock_guard hold(mu);
      slept.push_back(d);
      mono += d;
      wall += std::chrono::duration_cast<utils::WallTime::duration>(d);
      return d == 60s && firing-- <= 0;
    }

    const OnSleep onSleep;
    mutable std::mutex mu;
    int firing;
    utils::MonoTime mono = utils::MonoClock::now();
    utils::WallTime wall = std::chrono::system_clock::now();
    std::vector<std::chrono::nanoseconds> slept;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<utils::Clock> previous_;
};

inline ProfilePtr SplitProfile(const std::string& id) {
  ProfilePtr p = testing_helpers::NewProfile(id);
  p->SplitTunnel = true;
  p->Data = "client\n";
  return p;
}

// Runs the profile to its end through a plain stop.
inline void StopAndWait(const ProfilePtr& p) {
  EXPECT_EQ(p->Stop(false), nullptr);
  p->Wait();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each case runs in its own sandbox, with an empty registry.
class EngineTest : public testing_helpers::RegistryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getppid(), 1) << "these tests replace the bundle's OpenVPN: run them in the sandbox (ctest)";
    RegistryTest::SetUp();
  }
};

}  // namespace quorin::profile::engine_testing
