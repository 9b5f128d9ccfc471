#include "lib/log/log.h"
#include "service/profile/profile.h"
#include "service/utils/utils.h"
#include "service/watch/internal.h"

namespace quorin::watch {
namespace {

constexpr const char* kVpnKey = "/Network/Quorin/DNS";
constexpr const char* kGlobalKey = "/Network/Global/DNS";
constexpr const char* kConnectionKey = "/Network/Quorin/Connection/";

// A read that fails counts as empty text.
std::string showState(const std::string& key) { return utils::GetScutilKey("State", key).first; }

bool absent(const std::string& shown) { return shown.find("No such key") != std::string::npos; }

void restore(DnsFlags& flags) {
  if (!flags.dnsState) return;
  if (Err err = utils::RestoreScutilDns()) {
    log::Warn("watch: Failed to restore DNS", {{"error", err}});
    return;
  }
  flags.dnsState = false;
}

// Fills the VPN's key from the first connection that published DNS.
void fillVpnKey() {
  auto [ids, err] = utils::GetScutilConnIds();
  if (err) {
    log::Error("watch: Failed to get DNS connection IDs", {{"error", err}});
    return;
  }
  if (ids.empty()) return;
  if (Err copyErr = utils::CopyScutilKey("State", kConnectionKey + ids.front(), kVpnKey)) {
    log::Error("watch: Failed to copy DNS settings", {{"error", copyErr}});
  }
}

void reapply(const ParsedDns& vpn, const ParsedDns& global) {
  std::lock_guard hold(times().restartLock);
  log::Warn("watch: Lost DNS settings updating...", {{"vpn_domains", vpn.searchDomains},
                                                     {"vpn_addresses", vpn.serverAddresses},
                                                     {"global_domains", global.searchDomains},
                                                     {"global_addresses", global.serverAddresses}});
  if (Err err = utils::BackupScutilDns()) {
    log::Error("watch: Failed to backup DNS settings", {{"error", err}});
    return;
  }
  if (Err err = utils::CopyScutilDns(kVpnKey)) log::Error("watch: Failed to update DNS settings", {{"error", err}});
}

// The system may replace the VPN's servers (a network change, say); one
// differing look could catch it mid-update, two in a row are taken as lost.
void compare(DnsFlags& flags, const std::string& vpnText, const std::string& globalText) {
  const ParsedDns vpn = parseDns(vpnText);
  const ParsedDns global = parseDns(globalText);
  if (vpn.serverAddresses == global.serverAddresses) {
    flags.reset = false;
  } else if (!flags.reset) {
    flags.reset = true;
  } else {
    reapply(vpn, global);
    flags.reset = false;
  }
}

}  // namespace

void dnsPass(DnsFlags& flags) {
  if (profile::GetStatus() != "connected") {
    restore(flags);
    return;
  }
  const std::string vpn = showState(kVpnKey);
  const std::string global = showState(kGlobalKey);
  if (absent(global)) return;
  // A missing VPN key is filled now and compared on the next pass.
  if (absent(vpn)) {
    fillVpnKey();
  } else {
    compare(flags, vpn, global);
  }
  flags.dnsState = true;
}

void dnsWatch() {
  DnsFlags flags;
  for (;;) {
    utils::Sleep(kDnsInterval);
    dnsPass(flags);
  }
}

}  // namespace quorin::watch
