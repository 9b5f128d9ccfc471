/*
 * Keeps the process-wide table of profiles behind one shared lock and answers questions about it.
 * Lookups hand out shared pointers or a copy of the map, so a caller can stop or wait for a
 * profile without holding the registry lock. Code here that needs both locks takes the registry
 * lock first and a profile's stateLock second.
 */
#include <mutex>

#include "service/profile/internal.h"

namespace quorin::profile {

Registry& Profiles() {
  static auto* registry = new Registry;
  return *registry;
}

bool removeProfile(const Profile* p) {
  Registry& r = Profiles();
  std::unique_lock hold(r.lock);
  auto it = r.profiles.find(p->Id);
  // Matched by address as well as id: a restart can register a copy under the same id, and the
  // late end of the old profile must not erase it.
  if (it == r.profiles.end() || it->second.get() != p) return false;
  r.profiles.erase(it);
  return true;
}

void WaitCleanUp(const std::string& id) {
  Registry& r = Profiles();
  std::shared_lock hold(r.lock);
  // ended is never cleared while the run is pending.
  r.cleanedUp.wait(hold, [&] {
    // Blocks only between the end of a run and its leaving pending; a run still going does not
    // hold the caller.
    auto it = r.pending.find(id);
    if (it == r.pending.end()) return true;
    std::lock_guard holdState(it->second->stateLock);
    return !it->second->ended;
  });
}

ProfilePtr GetProfile(const std::string& id) {
  Registry& r = Profiles();
  std::shared_lock hold(r.lock);
  auto it = r.profiles.find(id);
  return it == r.profiles.end() ? nullptr : it->second;
}

std::map<std::string, ProfilePtr> GetProfiles() {
  Registry& r = Profiles();
  std::shared_lock hold(r.lock);
  return r.profiles;
}

std::string GetStatus() {
  bool connected = false;
  for (const auto& [id, p] : GetProfiles()) {
    std::lock_guard hold(p->stateLock);
    if (p->Status == "connecting" || p->Status == "disconnecting") return p->Status;
    connected = connected || p->Status == "connected";
  }
  return connected ? "connected" : "disconnected";
}

bool splitTunnelsOnly(const std::map<std::string, ProfilePtr>& profiles, const Profile& starting) {
  for (const auto& [id, p] : profiles) {
    if (p->stop || id == starting.Id) continue;
    std::lock_guard hold(p->stateLock);
    if (p->state && !p->SplitTunnel) return false;
  }
  return true;
}

bool CheckConnectedSplitTunnelsOnly(const Profile& starting) {
  Registry& r = Profiles();
  std::shared_lock hold(r.lock);
  return splitTunnelsOnly(r.profiles, starting);
}

std::mutex& restartLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace quorin::profile
