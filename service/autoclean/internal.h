// Package-private parts of the self-removal, shared with its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "service/errortypes/errortypes.h"

namespace quorin::autoclean {

using namespace std::chrono_literals;

inline constexpr const char* kInstallLocation = "/Applications/Quorin Connect Client.app/Contents/Resources";
inline constexpr const char* kBundlePath = "/Applications/Quorin Connect Client.app";
inline constexpr const char* kExtensions[] = {"net.sf.tuntaposx.tap", "net.sf.tuntaposx.tun"};
inline constexpr const char* kRemovedPaths[] = {
    "/private/var/db/receipts/com.quorin.pkg.Quorin.bom",
    "/private/var/db/receipts/com.quorin.pkg.Quorin.plist",
    "/Library/LaunchAgents/com.quorin.client.plist",
    "/Library/LaunchDaemons/com.quorin.service.plist",
};
inline constexpr int kWatchChecks = 30;
inline constexpr std::chrono::milliseconds kWatchInterval = 10s;

// Unloads the extensions and removes every path; the last removal failure.
[[nodiscard]] Err clean();

// The one clean-up watcher; never destroyed.
struct Watcher {
  std::mutex lock;
  int checksLeft = 0;
  std::uint64_t triggers = 0;  // calls so far, to tell a failure from a fresh start
  bool running = false;
};
Watcher& watcher();
// Gives the watcher 30 checks, starting it when none runs.
void startWatcher();

}  // namespace quorin::autoclean
