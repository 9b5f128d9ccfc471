// System profiles: VPN profiles installed for the whole machine, one JSON
// file each in the profiles directory, mirrored by a cache that the rest of
// the service reads; and each profile's log of its connection's output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/bind.h"
#include "lib/json/json.h"
#include "service/errortypes/errortypes.h"

namespace quorin::sprofile {

using TextList = json::TextList;

// The view of a system profile that the local API returns.
struct SprofileClient {
  std::string Id;
  std::string Name;
  bool State = false;  // active: the watcher keeps it connected
  std::string LastMode;
  std::string OrganizationId;
  std::string Organization;
  std::string ServerId;
  std::string Server;
  std::string UserId;
  std::string User;
  std::string PreConnectMsg;
  std::string PasswordMode;
  bool Token = false;
  std::int64_t TokenTtl = 0;
  bool DisableReconnect = false;
  TextList SyncHosts;  // base URLs of the synchronisation servers, in order
  std::string SyncHash;
  std::string SyncSecret;
  std::string SyncToken;
  TextList ServerPublicKey;  // one element per line of the key
  std::string ServerBoxPublicKey;
  std::string OvpnData;  // the OpenVPN configuration
};

// The 22 keys in field order, "state" included.
void to_json(json::Value& out, const SprofileClient& c);
struct Sprofile;
// A record is never written in the view's form by accident: its file form
// is made by the store alone.
void to_json(json::Value& out, const Sprofile& s) = delete;

// One system profile: the fields of its view and those the API does not
// see. State, Path and AuthErrorCount live in memory only. While a record is
// cached, only State and AuthErrorCount change, under the cache's lock;
// everything else stays as loaded.
struct Sprofile : SprofileClient {
  bool SplitTunnel = false;
  std::string ConfPath;
  std::string Path;      // the file it was loaded from
  std::string Password;  // given by the latest activation
  std::int64_t AuthErrorCount = 0;
  bool Autostart = false;

  // The profiles directory joined with Id: the stem of the log file names.
  std::string BasePath() const;
  // Every field but SplitTunnel, ConfPath and Autostart, which are false,
  // empty and false; absent lists stay absent.
  Sprofile Copy() const;
  SprofileClient Client() const;
  // Stores the record as <Id>.conf (a whole new file put in place of the old
  // one, keeping its mode; 0600 when new) and marks the cache stale. Takes
  // no lock.
  [[nodiscard]] Err Commit() const;

  // Appends line to <BasePath>.log, first moving a log of 1,000,000 bytes
  // or more to <BasePath>.log.1.
  [[nodiscard]] Err PushOutput(std::string_view line) const;
  // The whole current log.
  [[nodiscard]] std::pair<std::string, Err> GetOutput() const;

  // ---- Synchronisation with the profile's servers (sync.cpp) ----

  // Asks the SyncHosts in turn for this profile's current configuration and
  // stops at the first that answers; a verified one is merged into this
  // record and committed (updated true). With every host failing, the last
  // one's error; without hosts nothing is asked. Blocks the caller up to
  // about 10 s per host.
  [[nodiscard]] std::pair<bool, Err> Sync();
  // Package-private: one host's exchange, and the merge of a verified
  // configuration with its commit.
  [[nodiscard]] std::pair<bool, Err> syncProfile(const std::string& host);
  [[nodiscard]] std::pair<bool, Err> syncUpdate(const std::string& data);
};

using SprofilePtr = std::shared_ptr<Sprofile>;

// /var/lib/quorin-client/profiles, in development mode too.
std::string GetPath();

// Ids passed in are already reduced to [A-Za-z0-9] or come from a record.

// Replaces each cached record of prflId by an active committed copy holding
// mode and password; a failed commit leaves the cache as it was.
[[nodiscard]] Err Activate(const std::string& prflId, const std::string& mode, const std::string& password);
// In memory only, on the cached records of prflId.
void Deactivate(const std::string& prflId);
void SetAuthErrorCount(const std::string& prflId, std::int64_t errorCount);
// The first cached record of prflId, shared with the cache (read only its
// Id); no reload.
std::shared_ptr<const Sprofile> Get(const std::string& prflId);
// Reload when stale, then one copy (the caller's own) or view per cached
// record, in cache order; an empty list when there is none. A failed reload
// is the result, never the old cache.
[[nodiscard]] std::pair<std::vector<SprofilePtr>, Err> GetAll();
[[nodiscard]] std::pair<std::vector<SprofileClient>, Err> GetAllClient();
// Deletes <prflId>.conf and <prflId>.log, failures ignored, and marks the
// cache stale; the cache keeps the record until the next reload.
void Remove(const std::string& prflId);
// Rebuilds the cache from the profile files in name order. init true makes
// every record active; otherwise each keeps the state its id had.
[[nodiscard]] Err Reload(bool init);
// Every cached record inactive, in memory only.
void Shutdown();

// Empties <prflId>.log, creating it with mode 0600 when missing.
[[nodiscard]] Err ClearLog(const std::string& prflId);

// ---- Synchronisation client (sync_client.cpp) ----

// Sets up libcurl and the process-wide HTTPS client of Sprofile::Sync. Call
// once, before any thread starts.
[[nodiscard]] Err InitSync();

}  // namespace quorin::sprofile
