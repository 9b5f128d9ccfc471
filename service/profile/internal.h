// Package-private parts of the connection engine shared by its files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "service/command/command.h"
#include "service/profile/profile.h"
#include "service/utils/utils.h"

namespace quorin::profile {

using namespace std::chrono_literals;

// ---- Durations of the connection engine ----

inline constexpr auto kStatusEventDelay = 100ms;  // "update", then the overall status
inline constexpr auto kMinRunBeforeStop = 8s;
inline constexpr auto kKillDelay = 5s;       // SIGINT to SIGKILL of a stop
inline constexpr auto kMinRunBeforeEnd = 1s;  // start to "disconnected"
inline constexpr auto kWaitSettle = 50ms;
inline constexpr auto kConnectTimeout = 60s;
inline constexpr auto kWatchdogKillDelay = 3s;
inline constexpr auto kOutputDrain = 2s;  // reading on after OpenVPN's exit
inline constexpr auto kConnectedBackdate = 5s;
inline constexpr auto kAuthEventGap = 10s;
inline constexpr auto kAuthPause = 3s;
inline constexpr auto kAddressErrorDelay = 3s;
inline constexpr auto kRestartPause = 3s;
inline constexpr auto kResetPause = 4s;
inline constexpr auto kWatcherDelay = 1s;  // first delay, and between passes

inline constexpr std::size_t kOutputLines = 100;
// Authentication failures a system profile takes before it is deactivated.
inline constexpr std::int64_t kAuthErrorLimit = 2;

// Locks, always taken in this order, each held only as said:
//   restartLock()      one restart of many profiles at a time, for all of it
//                      (an inactivity restart only while it tests and copies)
//   Registry::clearing a start's registration, and the status cleaner's
//                      test for an empty registry with the clearing of the
//                      VPN's store keys that follows: no start registers
//                      between the two, yet the registry lock is free
//                      while the tool runs
//   Registry::lock     the maps of the registry
//   Profile::stateLock a record's run state and published fields
// None is held while an event is published, a line logged or a task waited
// for, except restartLock, across its restart.
//
// Threads: every task of the engine (the readers, consumer, process waiter
// and connect watchdog of a run, its status cleaner, the flush,
// inactivity-restart and address-error tasks, and the system-profile
// watcher) is started by runTask and owned by the engine's task owner
// (tasks.cpp), which joins each once it has ended; JoinTasks waits for all.
// A run's tasks end with it: the readers at the end of their pipe or of the
// drain, the consumer at the end marker, the waiter once it has handed the
// run to the cleaner, the watchdog when the run ends (its retry waits for the
// cleaner and then starts the record again, on its own thread). A pass of the
// system-profile supervision owns and joins its start, restart and stop
// tasks. Timers are pauses on an Interrupt: the run's end cuts short the
// watchdog's and the kill timers (pauses of the stopping thread, no thread
// of their own), the shutdown the cleaner's, the address-error task's, the
// restarts' and the watcher's.

class Restart;

// Profile ids to their shared records.
struct Registry {
  std::mutex clearing;
  std::shared_mutex lock;
  std::map<std::string, ProfilePtr> profiles;
  // The record of each id whose run is under way, from its registration
  // until its status cleaner is done, registered or not: no second run of
  // the id starts meanwhile, so an old clean-up never deletes new files.
  std::map<std::string, const Profile*> pending;
  // Told whenever an entry leaves pending; waited on with lock.
  std::condition_variable_any cleanedUp;
  // The restarts under way and the stop requests being served, by id.
  std::multimap<std::string, Restart*> restarts;
  std::map<std::string, int> stopRequests;
  // Set once, under the write lock; from then on nothing registers.
  std::atomic<bool> shutdown = false;
  // Set with shutdown: cuts every engine pause short but those of a run's
  // own end.
  utils::Interrupt shuttingDown;
};

// The one registry, never destroyed.
Registry& Profiles();
// Removes p's id only while the registry still maps it to p itself, so a
// stale record never removes its successor. True when it removed it.
bool removeProfile(const Profile* p);
// CheckConnectedSplitTunnelsOnly on a map the caller has locked.
bool splitTunnelsOnly(const std::map<std::string, ProfilePtr>& profiles, const Profile& starting);

// Whether a connection running in mode must be restarted for a system
// profile's lastMode; "ovpn" matches the empty last mode it was imported as.
bool modeChanged(const std::string& running, const std::string& lastMode);

// One restart of many profiles at a time.
std::mutex& restartLock();

// A restart of one id, from the moment it is decided until it ends: a stop
// request of the id that is served meanwhile, or was when it was decided,
// cancels it, and its start then does nothing.
class Restart {
 public:
  explicit Restart(std::string id);
  ~Restart();
  Restart(const Restart&) = delete;
  Restart& operator=(const Restart&) = delete;

  // Profile::Start with the connect watchdog, unless cancelled.
  [[nodiscard]] Err Start(Profile& p) const;

 private:
  friend class Profile;
  friend class StopRequest;
  const std::string id_;
  bool cancelled_ = false;  // under the registry lock
};

// The objects that the tasks of one run share.
struct Run {
  command::Queue<std::string> output{kOutputLines};
  std::shared_ptr<command::LineReader> stdoutReader, stderrReader;
  std::atomic<int> feeding = 2;         // readers not yet ended; the last closes output
  std::atomic<bool> processAlive = false;  // until the end and its output are dealt with
  utils::Interrupt ended;               // set once OpenVPN has been reaped
  utils::Interrupt outputConsumed;      // every line read has been parsed
};

// OpenVPN's command line for a run's files; auth is empty without credentials.
std::vector<std::string> openvpnArgs(const std::string& conf, const std::string& up, const std::string& down,
                                     const std::string& block, const std::string& auth);

// SIGINT to the run's process, SIGKILL after delay unless it has ended by
// then, and the wait for its end. False when SIGINT could not be sent.
bool interrupt(const Run& run, command::Process& process, std::chrono::seconds delay);
// Writes down the run of id, its OpenVPN pid and its files, where only this
// user can write, for a later instance to end should this one die; forgetRun
// drops the record once the run has been cleaned up (orphans.cpp).
void recordRun(const std::string& id, pid_t pid, const std::vector<std::string>& files);
void forgetRun(const std::string& id);
// The OpenVPN build for this machine.
std::string getOpenvpnPath();

// Runs task on a thread of its own under the guard "profile: Panic"; the
// engine's task owner joins it.
void runTask(std::function<void()> task);
// Publishes an event of type with data.
void publish(std::string type, json::Value data);

// Data of an "output" event.
struct OutputData {
  std::string Id;
  std::string Output;
};
void to_json(json::Value& out, const OutputData& d);

// Replaces name in the per-connection directory with a new file holding
// data, created exclusively without following links; a file whose write
// fails is unlinked. Gives the path and the cause of a failure.
[[nodiscard]] std::pair<std::string, Err> writeRunFile(const utils::TempDir& dir, const std::string& name, std::string_view data,
                                         mode_t mode);

// The scripts beside the configuration: the up script puts the DNS that the
// server pushed into the dynamic store and saves what it replaces, the down
// script removes the connection's keys, the block script does nothing.
extern const std::string_view upScript;
extern const std::string_view downScript;
extern const std::string_view blockScript;

// ---- Output lines (parser.cpp) ----

// What one line of OpenVPN's output asks of the engine.
struct OutputLine {
  enum Kind { Other, Connected, Inactive, InactivityTimeout, AddressError, AuthFailure, ServerAddress, ClientAddress };
  Kind kind = Other;
  // The address that a ServerAddress or ClientAddress line names, if any.
  std::optional<std::string> address;
};
// authFailed: this connection has seen an authentication failure before.
OutputLine classifyOutputLine(std::string_view line, bool authFailed);

// ---- Credentials (base64.cpp, seal.cpp) ----

// Standard padded Base64; line feeds and carriage returns are skipped, fill
// bits may be non-zero. Nothing when the text is not such Base64.
std::optional<std::string> decodeBase64(std::string_view text);
// Standard Base64, with or without padding.
std::string encodeBase64(std::string_view data, bool padded);

// An RSA public key.
class RsaKey {
 public:
  // The first PEM block of text, whatever its label, read as a PKCS#1 RSA
  // public key. ParseError "profile: Failed to parse public key".
  [[nodiscard]] static std::pair<RsaKey, Err> Parse(std::string_view text);
  // RSA-OAEP with SHA-512 for hash and MGF1, empty label. errortypes::WriteError
  // "profile: Failed to encrypt auth data".
  [[nodiscard]] std::pair<std::string, Err> Encrypt(std::string_view message) const;

 private:
  std::shared_ptr<struct evp_pkey_st> key_;
};

struct SealedBox {
  std::string publicKey;  // the ephemeral X25519 key, 32 bytes
  std::string box;        // Poly1305 tag, then the XSalsa20 ciphertext
};
// Seals message for serverKey (32 bytes) with a new ephemeral key pair; the
// nonce is the first 24 bytes of the SHA-256 of the ephemeral public key.
// errortypes::ReadError "profile: Failed to generate nacl key", or
// WriteError "profile: Failed to encrypt auth data" for a key the box refuses.
[[nodiscard]] std::pair<SealedBox, Err> sealBox(std::string_view message, const std::string& serverKey);

// ---- The configuration filter's allow-list ----

// The first token of a line as an option name: OpenVPN drops one leading "--".
std::string_view OptionName(std::string_view first);
// Whether the option of that name (as OpenVPN reads it, without "--") is
// one a profile may give at all.
bool AllowedOptionName(std::string_view name);
// Whether the option line of these tokens (name first) is written, at the
// top of the file or inside a <connection> block.
bool AllowedOption(std::span<const std::string> tokens, bool inConnection);
// Whether an inline block of that tag is written, as data.
bool AllowedDataBlock(std::string_view tag, bool inConnection);

}  // namespace quorin::profile
