// VPN connections: the profile record, its JSON form, the registry of
// running and recently ended profiles, the conversion from system profiles,
// the files written for OpenVPN (the filtered configuration, the scripts and
// the credentials file), and the connection engine that starts, supervises,
// parses, stops and restarts OpenVPN runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "service/errortypes/errortypes.h"
#include "service/sprofile/sprofile.h"
#include "service/token/token.h"
#include "service/utils/utils.h"

namespace quorin::command {
class LineReader;
class Process;
}  // namespace quorin::command

namespace quorin::profile {

struct Run;
class Restart;

struct WriteErrorTag;
using WriteError = errortypes::Kind<WriteErrorTag>;
struct ExecErrorTag;
using ExecError = errortypes::Kind<ExecErrorTag>;

class Profile;
// A registered profile is shared by the registry, the tasks of its run and
// whoever looked it up.
using ProfilePtr = std::shared_ptr<Profile>;

class Profile : public std::enable_shared_from_this<Profile> {
 public:
  // ---- Settings, from a request or a system profile; Copy carries them. ----
  std::string Id;  // only [A-Za-z0-9] after Init; the registry key
  std::string Mode;
  std::string OrgId;
  std::string UserId;
  std::string ServerId;
  std::string SyncToken;
  std::string SyncSecret;
  bool SplitTunnel = false;        // false: a full tunnel, of which at most one runs
  std::string ConfPath;            // output is forwarded only while this file exists
  std::string Data;                // the OpenVPN configuration
  std::string Username;            // Base64, or taken as it is
  std::string Password;            // Base64, or taken as it is
  std::string ServerPublicKey;     // RSA key in PEM, or empty
  std::string ServerBoxPublicKey;  // box key in Base64, or empty
  std::int64_t TokenTtl = 0;
  bool Reconnect = false;
  bool Autostart = false;
  // The connection's own copy of the system profile it was made from.
  sprofile::SprofilePtr SystemProfile;

  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Prepares a newly built record before its first start: reduces Id to
  // [A-Za-z0-9]. Does not register it.
  void Init();
  // A new record with the settings of this one, Init applied; no run state,
  // no published state, no SystemProfile.
  ProfilePtr Copy() const;

  // ---- Runs (start.cpp, run.cpp, stop.cpp); the record must be shared ----

  // Registers the profile and launches OpenVPN for it; timeout arms the
  // connect watchdog. Does nothing (and gives no error) while the service
  // shuts down or while a run of this id is registered or still cleaning
  // up. A refused second full tunnel publishes "splittunnel_error".
  [[nodiscard]] Err Start(bool timeout);
  // Publishes "disconnecting", lets the run reach 8 s, interrupts OpenVPN
  // (SIGKILL 5 s later) and returns once it has exited. Returns at once
  // while another stop signals the run, after the run's process has ended,
  // and before the launch (which then does not happen). deleteProfile
  // removes this record from the registry, on every path. Never fails.
  [[nodiscard]] Err Stop(bool deleteProfile);
  // Returns once the current run has been cleaned up; at once when none is.
  void Wait();
  // ConfPath, read safely while a system profile's refresh may rewrite it.
  std::string GetConfPath() const;

 private:
  friend struct TestAccess;  // the package's tests
  friend void to_json(json::Value& out, const Profile& p);
  friend std::string GetStatus();
  friend bool CheckConnectedSplitTunnelsOnly(const Profile& starting);
  friend bool splitTunnelsOnly(const std::map<std::string, ProfilePtr>& profiles, const Profile& starting);
  friend void UpdateSystemProfile(Profile& p, const sprofile::SprofilePtr& s);
  friend Err RestartProfiles(bool resetNet);
  friend Err SyncSystemProfiles();
  friend class Restart;
  friend void WaitCleanUp(const std::string& id);

  // Publishes "update" with the JSON form, then, 100 ms later, an event
  // typed by the overall status.
  void update();
  // One OpenVPN output line to the system profile's log, or to the client
  // as an "output" event.
  void pushOutput(std::string_view line);
  // Each writes one file of the run into the per-connection directory and
  // gives its path: the filtered configuration <Id>, the scripts
  // <Id>-up.sh, <Id>-down.sh, <Id>-block.sh, the credentials <Id>.auth. On
  // failure no partial file stays, and the path is empty unless only the
  // write itself failed.
  [[nodiscard]] std::pair<std::string, Err> write();
  [[nodiscard]] std::pair<std::string, Err> writeUp();
  [[nodiscard]] std::pair<std::string, Err> writeDown();
  [[nodiscard]] std::pair<std::string, Err> writeBlock();
  [[nodiscard]] std::pair<std::string, Err> writeAuth();

  // Start, or the start of a restart, which a stop request cancels.
  [[nodiscard]] Err start(bool timeout, const Restart* restart);
  // Preparation and launch of one run; every failure ends the run.
  [[nodiscard]] Err startOvpn(bool timeout);
  // The run's tasks (run.cpp).
  void readOutput(const std::shared_ptr<Run>& run, const std::shared_ptr<command::LineReader>& reader,
                  bool isStdout);
  void consumeOutput(const std::shared_ptr<Run>& run);
  void waitProcess(const std::shared_ptr<Run>& run, std::shared_ptr<command::Process> process);
  void watchConnect(const std::shared_ptr<Run>& run, const std::shared_ptr<command::Process>& process);
  // Starts the status cleaner of the run begun at start.
  void clearStatus(utils::MonoTime start);
  void cleanStatus(utils::MonoTime start);
  // Reacts to one output line of OpenVPN (parser.cpp); consumer only.
  void parseLine(const std::string& line);
  void connected();
  void authFailure();
  void setAddress(std::string Profile::*field, std::optional<std::string> value);
  static void inactivityRestart(const ProfilePtr& p);
  static void addressError(const ProfilePtr& p);
  // Published fields and settings read under stateLock.
  std::string status() const;
  std::string mode() const;

  // Guards state, the published fields below, and the settings while a
  // system profile's refresh rewrites them.
  mutable std::mutex stateLock;
  bool state = false;              // registered for a run until its clean-up ends
  // The run's end is expected: a stop was asked for, or OpenVPN said it
  // will end. Never cleared on the same record.
  std::atomic<bool> stop = false;
  token::TokenPtr token;  // sealed into the credentials file

  // The run's process and the stop mark are published together under
  // stateLock, so a stop before the launch prevents it.
  bool stopping = false;                     // a Stop is signalling this run
  bool ended = false;                        // the run's process is gone, or never came
  std::shared_ptr<command::Process> cmd;     // the run's OpenVPN, until it is reaped
  std::shared_ptr<Run> ovpnRun;              // what the run's tasks share, as long as cmd
  utils::MonoTime startTime;                 // when the current run began
  std::uint64_t cleanups = 0;                // status cleaners finished, for Wait
  std::condition_variable cleanedUp;
  std::vector<std::string> remPaths;  // files of the run; the start thread and then its cleaner
  // The output consumer's own.
  bool authFailed = false;
  std::optional<utils::MonoTime> lastAuthErr;

  // Published: "connecting", "connected", "disconnecting", "disconnected",
  // empty before the first start.
  std::string Status;
  std::int64_t Timestamp = 0;  // Unix seconds once connected, else 0
  std::string ServerAddr;
  std::string ClientAddr;
};

// The JSON form of GET /profile and of the profile events: "id", "mode",
// "iface", "tun_iface", "Routes", "Routes6", "reconnect", "status",
// "timestamp", "gateway_addr", "gateway_addr6", "server_addr",
// "client_addr", "mac_addr", "mac_addrs", in that order, as one consistent
// state.
void to_json(json::Value& out, const Profile& p);

// ---- OpenVPN's files ----

// The configuration text written for OpenVPN: only the lines that, as
// OpenVPN reads them, are comments or options of a TLS client on the
// allow-list with arguments of their expected shape, and inline blocks of
// key material. Each is copied byte for byte and ended by one line feed.
std::string FilterConfig(std::string_view data);

// ---- Registry ----

// The registered profile of id, or null.
ProfilePtr GetProfile(const std::string& id);
// Every registry entry at this moment, in id order; the records themselves
// are the registered ones.
std::map<std::string, ProfilePtr> GetProfiles();
// The overall status: the first "connecting" or "disconnecting" profile
// decides, otherwise "connected" when any is, else "disconnected".
std::string GetStatus();
// True when no other profile that is running and not being stopped is a
// full tunnel.
bool CheckConnectedSplitTunnelsOnly(const Profile& starting);

// ---- Restarts, supervision, leftover runs and the engine's tasks (restart.cpp, orphans.cpp, tasks.cpp) ----

// Stops every registered profile, waits for their clean-up, optionally
// resets networking, and starts copies of those that were not stopping and
// are marked to reconnect. One restart at a time. The last start's result.
[[nodiscard]] Err RestartProfiles(bool resetNet);
// One supervision pass: starts active system profiles that are not
// registered, restarts those whose mode changed, removes and stops those
// that are inactive. The error of the system-profile listing, if any.
[[nodiscard]] Err SyncSystemProfiles();
// Starts the system-profile watcher, which activates every stored system
// profile once and then runs a pass one second after the previous one,
// until the shutdown.
void WatchSystemProfiles();
// From now on nothing starts, and every pause of the engine but those of a
// run's own end is cut short; every system profile is marked inactive.
void Shutdown();
// For start-up, before any start: ends every OpenVPN run that an earlier
// instance recorded and left running (SIGINT, SIGKILL 5 s later; a pid
// taken over by another process is never signalled) and deletes the run's
// files, the credentials first.
void EndOrphanedRuns();

// Returns once every task of the engine has ended: after Shutdown, once
// every run has been stopped.
void JoinTasks();

// Returns once no run of id that has ended is still being cleaned up, so
// that a start of it is not refused for an old run; at once while a run of
// id goes on.
void WaitCleanUp(const std::string& id);

// Held while a stop request of id is served: every restart of id decided
// before its end (inactivity, address error, wake, connect watchdog,
// supervision pass) starts nothing; a later start request still does.
class StopRequest {
 public:
  explicit StopRequest(std::string id);
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

 private:
  const std::string id_;
};

// ---- System profiles ----

// A new, unregistered profile made from the system profile s, which it keeps
// as its SystemProfile.
ProfilePtr ImportSystemProfile(const sprofile::SprofilePtr& s);
// Copies the settings of s into p, which keeps its id and then refers to s
// itself.
void UpdateSystemProfile(Profile& p, const sprofile::SprofilePtr& s);

}  // namespace quorin::profile
