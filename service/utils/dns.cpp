/*
 * Saves the primary service's DNS settings before a VPN's are put over them, and puts them back
 * afterwards. Settings live under a State and a Setup key, and each has a saved copy under a
 * restore key named by the service id. Backup comes first, then the copy of the VPN's DNS, then
 * the restore. A marker in the shown text tells VPN settings from the service's own, which keeps a
 * second backup from saving the VPN's DNS as the original.
 */
#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr std::string_view kNoSuchKey = "No such key";
constexpr std::string_view kVpnMarker = "Quorin : true";

bool absent(const std::string& shown) { return shown.find(kNoSuchKey) != std::string::npos; }
bool marked(const std::string& shown) { return shown.find(kVpnMarker) != std::string::npos; }

std::string serviceDnsKey(const std::string& serviceId) { return "/Network/Service/" + serviceId + "/DNS"; }

// The primary service's DNS key and the key its settings are saved under.
struct DnsKeys {
  std::string service;
  std::string restore;
};

std::pair<DnsKeys, Err> primaryDnsKeys() {
  auto [id, err] = GetScutilService();
  if (err) return {{}, err};
  return {{serviceDnsKey(id), "/Network/Quorin/Restore/" + id}, nullptr};
}

// A missing saved Setup key means the service had none at backup, so the VPN's is removed instead
// of replaced.
Err restoreSetup(const DnsKeys& keys) {
  auto [saved, err] = GetScutilKey("Setup", keys.restore);
  if (err) return err;
  if (absent(saved)) return RemoveScutilKey("Setup", keys.service);
  return CopyScutilKey("Setup", keys.restore, keys.service);
}

}  // namespace

Err BackupScutilDns() {
  auto [keys, err] = primaryDnsKeys();
  if (err) return err;
  auto [state, stateErr] = GetScutilKey("State", keys.service);
  if (stateErr) return stateErr;
  // With the marker there, the VPN's DNS is already applied and the restore keys hold the real
  // settings; copying now would overwrite them.
  if (absent(state) || marked(state)) return nullptr;
  if (Err copyErr = CopyScutilKey("State", keys.service, keys.restore)) return copyErr;
  auto [setup, setupErr] = GetScutilKey("Setup", keys.service);
  if (setupErr) return setupErr;
  // Drops a copy left by an earlier connection, which a restore would otherwise write to a service
  // that had no Setup DNS.
  if (absent(setup)) return RemoveScutilKey("Setup", keys.restore);
  if (marked(setup)) return nullptr;
  return CopyScutilKey("Setup", keys.service, keys.restore);
}

Err RestoreScutilDns() {
  auto [keys, err] = primaryDnsKeys();
  if (err) return err;
  auto [saved, savedErr] = GetScutilKey("State", keys.restore);
  if (savedErr) return savedErr;
  if (absent(saved)) return nullptr;
  auto [state, stateErr] = GetScutilKey("State", keys.service);
  if (stateErr) return stateErr;
  // Settings without the marker were changed since the copy and are newer than the saved ones, so
  // they stay.
  if (marked(state)) {
    if (Err copyErr = CopyScutilKey("State", keys.restore, keys.service)) return copyErr;
  }
  auto [setup, setupErr] = GetScutilKey("Setup", keys.service);
  if (setupErr) return setupErr;
  if (marked(setup)) {
    if (Err setupRestoreErr = restoreSetup(keys)) return setupRestoreErr;
  }
  ClearDNSCache();
  return nullptr;
}

Err CopyScutilDns(const std::string& src) {
  auto [id, err] = GetScutilService();
  if (err) return err;
  const std::string key = serviceDnsKey(id);
  // All in one run, because "set" writes the value that "get" loaded in the same session.
  const std::vector<std::string> copy = {"get State:" + src, "set State:" + key, "set Setup:" + key};
  if (Err runErr = runScutil(copy, Output::Discard).second) return runErr;
  ClearDNSCache();
  return nullptr;
}

}  // namespace quorin::utils
