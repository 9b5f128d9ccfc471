/*
 * Repeats CheckAndClean on one detached thread, sleeping before each check. A trigger refills the
 * count of checks and starts a thread only when none is marked as running; the Watcher's fields
 * are read and written under its lock, which is not held during the check itself.
 */
#include <thread>

#include "lib/log/log.h"
#include "service/autoclean/autoclean.h"
#include "service/autoclean/internal.h"
#include "service/utils/utils.h"

namespace quorin::autoclean {
namespace {

// True when the watcher ends after this check.
bool finishCheck(const Err& err, std::uint64_t triggersBefore) {
  Watcher& w = watcher();
  std::lock_guard hold(w.lock);
  // A failure ends the watcher, unless a new trigger asked for fresh checks.
  const bool ended = err ? w.triggers == triggersBefore : w.checksLeft <= 0;
  if (ended) w.running = false;
  return ended;
}

void watch() {
  Watcher& w = watcher();
  for (;;) {
    utils::Sleep(kWatchInterval);
    std::uint64_t triggers;
    {
      std::lock_guard hold(w.lock);
      --w.checksLeft;
      // Copied before the check: a trigger that comes during it changes the count, so finishCheck
      // keeps the thread going even after a failure.
      triggers = w.triggers;
    }
    Err err = CheckAndClean();
    if (err) log::Error("autoclean: Failed to run check and clean", {{"error", err}});
    if (finishCheck(err, triggers)) return;
  }
}

}  // namespace

Watcher& watcher() {
  static auto* one = new Watcher;
  return *one;
}

void startWatcher() {
  Watcher& w = watcher();
  std::lock_guard hold(w.lock);
  w.checksLeft = kWatchChecks;
  ++w.triggers;
  if (w.running) return;
  std::thread([] { utils::RunGuarded("autoclean: Panic", watch); }).detach();
  w.running = true;
}

void CheckAndCleanWatch() {
  if (utils::GetRootDir() == kInstallLocation) startWatcher();
}

}  // namespace quorin::autoclean
