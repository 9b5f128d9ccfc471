#include <mutex>
#include <thread>

#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

// Never destroyed: detached tasks may still pause while the process exits.
struct SleeperSlot {
  std::mutex lock;
  Sleeper sleeper = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
};

SleeperSlot& sleeperSlot() {
  static auto* slot = new SleeperSlot;
  return *slot;
}

}  // namespace

Sleeper SetSleeper(Sleeper sleeper) {
  std::lock_guard guard(sleeperSlot().lock);
  std::swap(sleeperSlot().sleeper, sleeper);
  return sleeper;
}

void sleepFor(std::chrono::nanoseconds duration) {
  Sleeper sleeper;
  {
    std::lock_guard guard(sleeperSlot().lock);
    sleeper = sleeperSlot().sleeper;
  }
  sleeper(duration);
}

}  // namespace quorin::utils
