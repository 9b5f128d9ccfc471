#include <tuple>

#include "lib/log/log.h"
#include "service/command/command.h"
#include "service/constants/constants.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

constexpr const char* kBundleResources = "/Applications/Quorin Connect Client.app/Contents/Resources/app/resources/";

}  // namespace

std::string getOpenvpnPath() {
  const char* build = constants::Macos17 ? "openvpn17" : constants::Macos10 ? "openvpn10" : "openvpn";
  if (constants::Development) return utils::CleanPath(utils::GetRootDir() + "/../openvpn_macos/" + build);
  return std::string(kBundleResources) + "quorin-" + build;
}

Err Profile::Start(bool timeout) { return start(timeout, nullptr); }

Err Profile::start(bool timeout, const Restart* restart) {
  Registry& r = Profiles();
  if (r.shutdown) return nullptr;
  // No run of the id may be under way, and a registered record of it must
  // be "disconnected" and cleaned up.
  auto idFree = [&r](const std::string& id) {
    if (r.pending.contains(id)) return false;
    auto it = r.profiles.find(id);
    if (it == r.profiles.end()) return true;
    std::lock_guard hold(it->second->stateLock);
    return it->second->Status == "disconnected" && !it->second->state;
  };
  bool wasEmpty, refused;
  {
    std::lock_guard clearing(r.clearing);
    std::unique_lock hold(r.lock);
    if (r.shutdown || (restart && restart->cancelled_) || !idFree(Id)) return nullptr;
    wasEmpty = r.profiles.empty();
    // Decided here, so that of two full tunnels started at once exactly
    // one runs.
    refused = !SplitTunnel && !splitTunnelsOnly(r.profiles, *this);
    {
      std::lock_guard holdState(stateLock);
      startTime = utils::MonoNow();
      remPaths.clear();
      cmd.reset();
      stopping = false;
      ended = false;
      Status = "connecting";
      state = true;
    }
    r.profiles[Id] = shared_from_this();
    r.pending[Id] = this;
  }
  log::Info("profile: Connecting", {{"profile_id", Id}, {"mode", mode()}});
  if (wasEmpty) std::ignore = utils::ClearScutilKeys();

  if (SystemProfile) {
    auto [changed, err] = SystemProfile->Sync();
    if (err) {
      log::Error("profile: Failed to sync system profile", {{"profile_id", Id}, {"error", err}});
    } else if (changed) {
      UpdateSystemProfile(*this, SystemProfile);
    }
  }

  if (refused) {
    // Published first, so that it shows the run still "connecting".
    publish("splittunnel_error", *this);
    clearStatus(startTime);
    return nullptr;
  }
  Err err = startOvpn(timeout);
  if (err && stop) return nullptr;
  return err;
}

}  // namespace quorin::profile
