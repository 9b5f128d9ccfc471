#include <tuple>

#include "lib/log/log.h"
#include "service/profile/profile.h"
#include "service/utils/utils.h"
#include "service/watch/internal.h"

namespace quorin::watch {
namespace {

// Under lock: true, and last moved to now, when more than limit has passed
// since last.
bool renewAfter(std::mutex& lock, utils::MonoTime& last, std::chrono::milliseconds limit) {
  std::lock_guard hold(lock);
  const utils::MonoTime now = utils::MonoNow();
  if (now - last <= limit) return false;
  last = now;
  return true;
}

}  // namespace

void wakeStep(std::chrono::milliseconds delay) {
  // The clock counts time asleep, so a sleep of the machine shows as a
  // pause that overran.
  const utils::MonoTime noted = utils::MonoNow();
  utils::Sleep(kWakeStep + delay);
  if (utils::MonoNow() - noted <= kWakeGap) return;
  Times& t = times();
  // Both watchers see one sleep of the machine: the first counts it. The
  // locks are taken one after the other, never together.
  if (!renewAfter(t.wakeLock, t.wake, kWakeDebounce)) return;
  if (!renewAfter(t.restartLock, t.lastRestart, kRestartInterval)) return;
  log::Warn("watch: Wakeup restarting...");
  // Failures are logged by the restart itself.
  std::ignore = profile::RestartProfiles(false);
}

void wakeWatch(std::chrono::milliseconds delay) {
  for (;;) wakeStep(delay);
}

}  // namespace quorin::watch
