/*
 * Holds one monotonic time for the whole process behind a mutex, so that setting and reading it
 * never race.
 */
#include "service/event/event.h"

namespace quorin::event {
namespace {

std::mutex lastAwakeLock;
utils::MonoTime lastAwake = utils::MonoNow();

}  // namespace

utils::MonoTime LastAwake() {
  std::lock_guard guard(lastAwakeLock);
  return lastAwake;
}

void SetLastAwake(utils::MonoTime when) {
  std::lock_guard guard(lastAwakeLock);
  lastAwake = when;
}

}  // namespace quorin::event
