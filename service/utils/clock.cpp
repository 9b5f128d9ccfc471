/*
 * Serves the time, sleeps and interruptible pauses from one process-wide clock that SetClock can
 * replace. The free functions copy the shared pointer under the slot's lock and call the clock
 * after releasing it, so a long sleep does not hold up a replacement. An Interrupt is a flag with
 * a condition variable, and setting it ends a system clock's pause early.
 */
#include <time.h>

#include <mutex>
#include <thread>

#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime Mono() override { return MonoClock::now(); }
  WallTime Wall() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  bool Pause(std::chrono::nanoseconds duration, const Interrupt& interrupt) override {
    // WaitFor gives true when the interrupt is set, so Pause gives true when the whole duration
    // passed and false when it was cut short.
    return !interrupt.WaitFor(duration);
  }
};

// Never destroyed: detached tasks may still read the time while the process
// exits. Callers copy the clock out, so a replaced one lives on in the tasks
// that are still using it.
struct ClockSlot {
  std::mutex lock;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

ClockSlot& clockSlot() {
  static auto* slot = new ClockSlot;
  return *slot;
}

std::shared_ptr<Clock> current() {
  std::lock_guard guard(clockSlot().lock);
  return clockSlot().clock;
}

}  // namespace

void Interrupt::Set() {
  {
    std::lock_guard hold(mu_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Interrupt::IsSet() const {
  std::lock_guard hold(mu_);
  return set_;
}

bool Interrupt::WaitFor(std::chrono::nanoseconds duration) const {
  std::unique_lock hold(mu_);
  // The flag is tested before waiting, so an interrupt set earlier returns true at once, and a
  // spurious wake-up goes back to waiting.
  return changed_.wait_for(hold, duration, [this] { return set_; });
}

void Interrupt::Wait() const {
  std::unique_lock hold(mu_);
  changed_.wait(hold, [this] { return set_; });
}

MonoClock::time_point MonoClock::now() noexcept {
  // CLOCK_BOOTTIME also counts the time the machine is suspended, which CLOCK_MONOTONIC leaves out
  // on Linux.
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  std::lock_guard guard(clockSlot().lock);
  // After the swap, clock holds the previous one, which the caller can later put back.
  std::swap(clockSlot().clock, clock);
  return clock;
}

MonoTime MonoNow() { return current()->Mono(); }

WallTime WallNow() { return current()->Wall(); }

void Sleep(std::chrono::nanoseconds duration) { current()->Sleep(duration); }

bool Pause(std::chrono::nanoseconds duration, const Interrupt& interrupt) {
  return current()->Pause(duration, interrupt);
}

}  // namespace quorin::utils
