#include <signal.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "service/command/command.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

// The pause that brings a run of age d to the minimum age: whole seconds
// only, so the interrupt comes between 8 s and 9 s after the start.
std::chrono::seconds minRunPause(utils::MonoTime::duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return d < kMinRunBeforeStop ? kMinRunBeforeStop - whole : 0s;
}

// Clears the VPN's store keys when no profile is registered. Starts wait
// to register until the tool is done, so none comes between the test and
// the clearing; the registry itself stays free for readers and stops.
Err clearStoreKeysWhenUnused() {
  Registry& r = Profiles();
  std::lock_guard clearing(r.clearing);
  {
    std::shared_lock hold(r.lock);
    if (!r.profiles.empty()) return nullptr;
  }
  return utils::ClearScutilKeys();
}

}  // namespace

Err Profile::Stop(bool deleteProfile) {
  std::shared_ptr<command::Process> process;
  std::shared_ptr<Run> run;
  utils::MonoTime started;
  {
    std::lock_guard hold(stateLock);
    // Asked for whatever the run is doing: a launch still to come does not happen, and
    // a connect watchdog does not start the record again.
    stop = true;
    bool signallable = !stopping && cmd && !cmd->Reaped();
    if (signallable) {
      stopping = true;
      Status = "disconnecting";
      process = cmd;
      run = ovpnRun;
      started = startTime;
    }
  }
  if (process) {
    log::Info("profile: Disconnecting", {{"profile_id", Id}});
    update();
    auto pause = minRunPause(utils::MonoNow() - started);
    if (pause > 0s) utils::Sleep(pause);
    // SIGINT, SIGKILL 5 s later, and the wait for the exit.
    interrupt(*run, *process, kKillDelay);
  }
  if (deleteProfile) removeProfile(this);
  return nullptr;
}

bool interrupt(const Run& run, command::Process& process, std::chrono::seconds delay) {
  // Signal does nothing once the process has been reaped.
  const bool sent = process.Signal(SIGINT);
  if (sent && utils::Pause(delay, run.ended)) process.Signal(SIGKILL);
  process.WaitExit();
  return sent;
}

void Profile::Wait() {
  {
    std::unique_lock hold(stateLock);
    if (!state) return;
    const std::uint64_t seen = cleanups;
    cleanedUp.wait(hold, [&] { return cleanups != seen; });
  }
  utils::Sleep(kWaitSettle);
}

void Profile::clearStatus(utils::MonoTime start) {
  {
    std::lock_guard hold(stateLock);
    ended = true;
  }
  runTask([self = shared_from_this(), start] { self->cleanStatus(start); });
}

void Profile::cleanStatus(utils::MonoTime start) {
  Registry& r = Profiles();
  // A full second, not the rest of it.
  if (utils::MonoNow() - start < kMinRunBeforeEnd) utils::Pause(kMinRunBeforeEnd, r.shuttingDown);
  {
    std::lock_guard hold(stateLock);
    Status = "disconnected";
    Timestamp = 0;
    ServerAddr.clear();
    ClientAddr.clear();
  }
  update();
  for (const std::string& path : remPaths) ::unlink(path.c_str());
  forgetRun(Id);
  if (Err err = clearStoreKeysWhenUnused()) log::Error("profile: Failed to clear scutil keys", {{"error", err}});
  log::Info("profile: Disconnected", {{"profile_id", Id}});
  // The end of the clean-up, for Wait, WaitCleanUp and a new start.
  {
    std::unique_lock hold(r.lock);
    auto it = r.pending.find(Id);
    if (it != r.pending.end() && it->second == this) r.pending.erase(it);
    std::lock_guard holdState(stateLock);
    state = false;
    ++cleanups;
  }
  r.cleanedUp.notify_all();
  cleanedUp.notify_all();
}

}  // namespace quorin::profile
