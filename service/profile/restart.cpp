#include <thread>
#include <vector>

#include "lib/log/log.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

constexpr const char* kDefaultMode = "ovpn";

void logStartFailure(const std::string& id, const Err& err) {
  log::Error("profile: Failed to start system profile", {{"profile_id", id}, {"error", err}});
}

void startLogged(const ProfilePtr& n, const std::string& logId) {
  if (Err err = n->Start(true)) logStartFailure(logId, err);
}

}  // namespace

bool modeChanged(const std::string& running, const std::string& lastMode) {
  if (running == kDefaultMode && lastMode.empty()) return false;
  return running != lastMode;
}

Err RestartProfiles(bool resetNet) {
  std::lock_guard hold(restartLock());
  const std::map<std::string, ProfilePtr> snapshot = GetProfiles();
  std::map<std::string, ProfilePtr> copies;
  for (const auto& [id, p] : snapshot) {
    if (!p->stop) copies[p->Id] = p->Copy();
    // Also a profile whose end is only expected: OpenVPN may go on retrying,
    // and the wait below must end.
    p->Stop(false);
  }
  for (const auto& [id, p] : snapshot) p->Wait();
  const utils::Interrupt& shutdown = Profiles().shuttingDown;
  utils::Pause(kRestartPause, shutdown);
  if (resetNet && !shutdown.IsSet()) {
    utils::ResetNetworking();
    utils::Pause(kResetPause, shutdown);
  }
  Err last;
  for (const auto& [id, copy] : copies) {
    if (!copy->Reconnect) continue;
    last = copy->Start(true);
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
      task([n] { startLogged(n, n->Id); });
    } else if (s->State && modeChanged(r->mode(), s->LastMode)) {
      task([r, s] {
        r->Stop(false);
        startLogged(ImportSystemProfile(s), r->Id);
      });
    } else if (!s->State && r) {
      task([r] {
        removeProfile(r.get());
        r->Stop(false);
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
    sprofile::Reload(true);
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
  r.shuttingDown.Set();
  sprofile::Shutdown();
}

}  // namespace quorin::profile
