// Package-private parts of the watchers, shared with their tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "service/utils/utils.h"

namespace quorin::watch {

using namespace std::chrono_literals;

// Each wake watcher pauses this long plus its own delay per step.
inline constexpr std::chrono::milliseconds kWakeStep = 1s;
inline constexpr std::chrono::milliseconds kWakeDelays[] = {10ms, 100ms};
// A step that took longer than this, time asleep included, is a wake.
inline constexpr std::chrono::milliseconds kWakeGap = 10s;
// Both watchers see one sleep of the machine: it counts once.
inline constexpr std::chrono::milliseconds kWakeDebounce = 5s;
inline constexpr std::chrono::milliseconds kRestartInterval = 60s;
inline constexpr std::chrono::milliseconds kDnsInterval = 2s;

// Shared by the three watchers; never destroyed.
struct Times {
  std::mutex wakeLock;
  utils::MonoTime wake;  // the last counted wake
  // Also held across a re-apply of the VPN's DNS.
  std::mutex restartLock;
  utils::MonoTime lastRestart;  // the last wake restart
};
Times& times();
// Both times become now, as if a wake had just been counted and acted on.
void initTimes();

// One step of a wake watcher: a pause, and a restart of the connections
// when the pause overran into a wake that is counted and due.
void wakeStep(std::chrono::milliseconds delay);
[[noreturn]] void wakeWatch(std::chrono::milliseconds delay);

// The DNS watcher's own state, from one pass to the next.
struct DnsFlags {
  bool dnsState = false;  // the VPN's DNS was watched since the last restore
  bool reset = false;     // the last comparison found a difference
};
// One pass, after its pause.
void dnsPass(DnsFlags& flags);
[[noreturn]] void dnsWatch();

struct ParsedDns {
  std::vector<std::string> searchDomains;
  std::vector<std::string> serverAddresses;  // IPv4 only
};
// Reads the arrays of a DNS dictionary as the store tool prints it.
ParsedDns parseDns(const std::string& data);

}  // namespace quorin::watch
