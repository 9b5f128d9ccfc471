// VPN connections: the profile record, its JSON form, the registry of
// running and recently ended profiles, the conversion from system profiles,
// and the files written for OpenVPN: the filtered configuration, the
// scripts and the credentials file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json/json.h"
#include "service/errortypes/errortypes.h"
#include "service/sprofile/sprofile.h"
#include "service/token/token.h"

namespace quorin::profile {

struct WriteErrorTag;
using WriteError = errortypes::Kind<WriteErrorTag>;

class Profile;
// A registered profile is shared by the registry, the tasks of its run and
// whoever looked it up.
using ProfilePtr = std::shared_ptr<Profile>;

class Profile {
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

 private:
  friend struct TestAccess;  // the package's tests
  friend void to_json(json::Value& out, const Profile& p);
  friend std::string GetStatus();
  friend bool CheckConnectedSplitTunnelsOnly(const Profile& starting);
  friend void UpdateSystemProfile(Profile& p, const sprofile::SprofilePtr& s);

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
  std::pair<std::string, Err> write();
  std::pair<std::string, Err> writeUp();
  std::pair<std::string, Err> writeDown();
  std::pair<std::string, Err> writeBlock();
  std::pair<std::string, Err> writeAuth();

  // Guards state, the published fields below, and the settings while a
  // system profile's refresh rewrites them.
  mutable std::mutex stateLock;
  bool state = false;              // registered for a run until its clean-up ends
  std::atomic<bool> stop = false;  // a stop of the current run was requested
  token::TokenPtr token;           // sealed into the credentials file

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

// The configuration text written for OpenVPN: data without the lines that
// would, as OpenVPN reads them, run a program or load a library, write or
// hand out a local file, open a control port or take OpenVPN out of the
// service's supervision. Every other line is copied byte for byte and ended
// by one line feed.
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

// ---- System profiles ----

// A new, unregistered profile made from the system profile s, which it keeps
// as its SystemProfile.
ProfilePtr ImportSystemProfile(const sprofile::SprofilePtr& s);
// Copies the settings of s into p, which then refers to s itself.
void UpdateSystemProfile(Profile& p, const sprofile::SprofilePtr& s);

}  // namespace quorin::profile
