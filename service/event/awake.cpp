#include "service/event/event.h"

namespace quorin::event {
namespace {

std::mutex lastAwakeLock;
std::chrono::system_clock::time_point lastAwake = std::chrono::system_clock::now();

}  // namespace

std::chrono::system_clock::time_point LastAwake() {
  std::lock_guard guard(lastAwakeLock);
  return lastAwake;
}

void SetLastAwake(std::chrono::system_clock::time_point when) {
  std::lock_guard guard(lastAwakeLock);
  lastAwake = when;
}

}  // namespace quorin::event
