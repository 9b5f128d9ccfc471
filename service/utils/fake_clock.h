// A clock for tests: time moves only when told to or when something pauses,
// and every pause returns at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "service/utils/utils.h"

namespace quorin::utils::testing {

// Installed for its scope. A pause (one not cut short before it began)
// records its length, moves both times on by it, then runs onSleep (when
// set) with the number of pauses so far. The installed clock owns the
// record with this object: a detached task that took the clock before the
// test's scope ended may still pause through it.
class FakeClock {
 public:
  explicit FakeClock(std::function<void(std::size_t)> onSleep = {})
      : state_(std::make_shared<State>(std::move(onSleep))), previous_(SetClock(state_)) {}
  ~FakeClock() { SetClock(std::move(previous_)); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Moves monotonic and wall time on together.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    state_->mono += d;
    state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  }
  // Sets the wall clock alone, as a change of the system time does.
  void JumpWall(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Slept() const {
    std::lock_guard lock(state_->mu);
    return state_->slept;
  }

 private:
  struct State final : Clock {
    explicit State(std::function<void(std::size_t)> onSleep) : onSleep(std::move(onSleep)) {}

    MonoTime Mono() override {
      std::lock_guard lock(mu);
      return mono;
    }
    WallTime Wall() override {
      std::lock_guard lock(mu);
      return wall;
    }
    void Sleep(std::chrono::nanoseconds d) override {
      std::size_t count;
      {
        std::lock_guard lock(mu);
        slept.push_back(d);
        mono += d;
        wall += std::chrono::duration_cast<WallTime::duration>(d);
        count = slept.size();
      }
      if (onSleep) onSleep(count);
    }
    // As Sleep, unless the interrupt came first.
    bool Pause(std::chrono::nanoseconds d, const Interrupt& interrupt) override {
      if (interrupt.IsSet()) return false;
      Sleep(d);
      return !interrupt.IsSet();
    }

    mutable std::mutex mu;
    MonoTime mono = MonoClock::now();
    WallTime wall = std::chrono::system_clock::now();
    std::vector<std::chrono::nanoseconds> slept;
    const std::function<void(std::size_t)> onSleep;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace quorin::utils::testing
