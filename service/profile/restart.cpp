/*
 * Stops profiles and starts them again, either all together in RestartProfiles or one by one where
 * SyncSystemProfiles finds the stored system profiles and the registered ones to differ. A Restart
 * registers itself when a restart is decided, and a StopRequest for the same id cancels it
 * whenever the two overlap. Shutdown ends the pauses in between, which also ends the watcher's
 * loop.
 */
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/log/log.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

constexpr const char* kDefaultMode = "ovpn";

void logStartFailure(const std::string& id, const Err& err) {
  log::Error("profile: Failed to start system profile", {{"profile_id", id}, {"error", err}});
}

void startLogged(const Restart& restart, const ProfilePtr& n, const std::string& logId) {
  if (Err err = restart.Start(*n)) logStartFailure(logId, err);
}

// A profile to start again, and its restart.
struct Planned {
  ProfilePtr copy;
  std::unique_ptr<Restart> restart;
};

}  // namespace

Restart::Restart(std::string id) : id_(std::move(id)) {
  Registry& r = Profiles();
  std::unique_lock hold(r.lock);
  // A request still in scope cancels a restart decided during it; one already finished has no
  // effect on it.
  cancelled_ = r.stopRequests.contains(id_);
  r.restarts.emplace(id_, this);
}

Restart::~Restart() {
  Registry& r = Profiles();
  std::unique_lock hold(r.lock);
  auto [from, to] = r.restarts.equal_range(id_);
  for (auto it = from; it != to; ++it) {
    // Several restarts may be registered under one id, so the entry to erase is found by address.
    if (it->second == this) {
      r.restarts.erase(it);
      return;
    }
  }
}

Err Restart::Start(Profile& p) const { return p.start(true, this); }

StopRequest::StopRequest(std::string id) : id_(std::move(id)) {
  Registry& r = Profiles();
  std::unique_lock hold(r.lock);
  // Counted, since requests for one id can overlap: with two open, the first to end leaves 1 and
  // new restarts are still cancelled.
  ++r.stopRequests[id_];
  auto [from, to] = r.restarts.equal_range(id_);
  for (auto it = from; it != to; ++it) it->second->cancelled_ = true;
}

StopRequest::~StopRequest() {
  Registry& r = Profiles();
  std::unique_lock hold(r.lock);
  if (--r.stopRequests[id_] == 0) r.stopRequests.erase(id_);
}

bool modeChanged(const std::string& running, const std::string& lastMode) {
  // An empty last mode stands for the default, so "ovpn" against "" is no change, while "wg"
  // against "" is one.
  if (running == kDefaultMode && lastMode.empty()) return false;
  return running != lastMode;
}

Err RestartProfiles(bool resetNet) {
  std::lock_guard hold(restartLock());
  const std::map<std::string, ProfilePtr> snapshot = GetProfiles();
  std::map<std::string, Planned> planned;
  for (const auto& [id, p] : snapshot) {
    // The Restart exists before the stop and the pause below, so a stop request during either of
    // them reaches it.
    if (!p->stop) planned[p->Id] = {p->Copy(), std::make_unique<Restart>(p->Id)};
    // Also a profile whose end is only expected: OpenVPN may go on retrying,
    // and the wait below must end.
    std::ignore = p->Stop(false);
  }
  for (const auto& [id, p] : snapshot) p->Wait();
  const utils::Interrupt& shutdown = Profiles().shuttingDown;
  utils::Pause(kRestartPause, shutdown);
  if (resetNet && !shutdown.IsSet()) {
    utils::ResetNetworking();
    utils::Pause(kResetPause, shutdown);
  }
  Err last;
  for (const auto& [id, next] : planned) {
    if (!next.copy->Reconnect) continue;
    last = next.restart->Start(*next.copy);
    if (last) logStartFailure(id, last);
  }
  return last;
}

Err SyncSystemProfiles() {
  auto [systemProfiles, err] = sprofile::GetAll();
  if (err) return err;
  const std::map<std::string, ProfilePtr> snapshot = GetProfiles();
  std::vector<std::jthread> tasks;
  auto task = [&tasks](std::function<void()> body) {
    tasks.emplace_back([body = std::move(body)] { utils::RunGuarded("profile: Panic", body); });
  };
  for (const sprofile::SprofilePtr& s : systemProfiles) {
    auto it = snapshot.find(s->Id);
    ProfilePtr r = it == snapshot.end() ? nullptr : it->second;
    if (s->State && !r) {
      ProfilePtr n = ImportSystemProfile(s);
      // The Restart is made here and not in the thread, so a stop request that comes before the
      // thread runs still cancels the start.
      task([n, restart = std::make_shared<Restart>(n->Id)] { startLogged(*restart, n, n->Id); });
    } else if (s->State && modeChanged(r->mode(), s->LastMode)) {
      task([r, s, restart = std::make_shared<Restart>(r->Id)] {
        std::ignore = r->Stop(false);
        startLogged(*restart, ImportSystemProfile(s), r->Id);
      });
    } else if (!s->State && r) {
      task([r] {
        removeProfile(r.get());
        std::ignore = r->Stop(false);
      });
    }
  }
  tasks.clear();  // joins them: the pass lasts as long as its slowest task
  return nullptr;
}

void WatchSystemProfiles() {
  runTask([] {
    const utils::Interrupt& shutdown = Profiles().shuttingDown;
    if (!utils::Pause(kWatcherDelay, shutdown)) return;
    std::ignore = sprofile::Reload(true);
    while (utils::Pause(kWatcherDelay, shutdown)) {
      if (Err err = SyncSystemProfiles()) log::Error("profile: Failed to sync system profiles", {{"error", err}});
    }
  });
}

void Shutdown() {
  Registry& r = Profiles();
  {
    std::unique_lock hold(r.lock);
    r.shutdown = true;
  }
  // Set after the flag: a task woken from its pause already finds launches prevented.
  r.shuttingDown.Set();
  sprofile::Shutdown();
}

}  // namespace quorin::profile
