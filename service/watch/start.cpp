/*
 * Sets the shared times and starts two wake watchers and the DNS watcher, each on a detached
 * thread under the task guard.
 */
#include <thread>

#include "service/utils/utils.h"
#include "service/watch/internal.h"
#include "service/watch/watch.h"

namespace quorin::watch {
namespace {

void startGuarded(std::function<void()> task) {
  std::thread([task = std::move(task)] { utils::RunGuarded("watch: Panic", task); }).detach();
}

}  // namespace

Times& times() {
  // Left allocated because the detached threads may still use the locks while the process exits.
  static auto* shared = new Times;
  return *shared;
}

void initTimes() {
  const utils::MonoTime now = utils::MonoNow();
  {
    std::lock_guard hold(times().wakeLock);
    times().wake = now;
  }
  std::lock_guard hold(times().restartLock);
  times().lastRestart = now;
}

void StartWatch() {
  // Before the threads start, so that a wake in the first minute finds a recent lastRestart and
  // causes no restart.
  initTimes();
  for (std::chrono::milliseconds delay : kWakeDelays) startGuarded([delay] { wakeWatch(delay); });
  startGuarded([] { dnsWatch(); });
}

}  // namespace quorin::watch
