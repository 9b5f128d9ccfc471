// Records of the OpenVPN runs under way. OpenVPN runs as root and outlives a
// service that dies, so each run is written down where only root can write,
// and the next instance ends what an earlier one left running.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>

#include "lib/json/bind.h"
#include "lib/log/log.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

constexpr mode_t kRunsMode = 0700;
constexpr mode_t kRecordMode = 0600;
constexpr std::string_view kRecordSuffix = ".run";
constexpr std::string_view kPartialSuffix = ".new";
constexpr std::string_view kCredentialsSuffix = ".auth";

// What a record holds: the profile, its OpenVPN process as told apart from
// any later one of the same pid, and the run's files.
struct RunRecord {
  std::string id;
  std::int64_t pid = 0;
  std::int64_t startTime = 0;
  std::string exe;
  json::TextList files;

  utils::ProcessIdentity identity() const { return {static_cast<std::uint64_t>(startTime), exe}; }
};

const json::Fields<RunRecord, 5> kRecordFields = {{
    {"id", &RunRecord::id},
    {"pid", &RunRecord::pid},
    {"start_time", &RunRecord::startTime},
    {"exe", &RunRecord::exe},
    {"files", &RunRecord::files},
}};

std::string recordName(const std::string& id) { return id + std::string(kRecordSuffix); }

// The records' directory, made when missing; one that is not this user's
// own is not trusted with them.
std::pair<utils::TempDir, int> openRunsDir() {
  auto refused = [](int rc) { return std::pair(utils::TempDir(), rc); };
  std::string path = utils::GetRunsPath();
  if (::mkdir(path.c_str(), kRunsMode) != 0 && errno != EEXIST) return refused(errno);
  command::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir || ::fstat(dir.Get(), &st) != 0) return refused(errno);
  if (st.st_uid != ::geteuid()) return refused(EPERM);
  if ((st.st_mode & 07777) != kRunsMode && ::fchmod(dir.Get(), kRunsMode) != 0) return refused(errno);
  return {utils::TempDir(std::move(path), std::move(dir)), 0};
}

Err writeRecord(const RunRecord& record) {
  auto [dir, rc] = openRunsDir();
  if (rc != 0) return errortypes::Errno(rc);
  // Renamed into place, so that a record is read whole or not at all.
  const std::string name = recordName(record.id), partial = name + std::string(kPartialSuffix);
  if (Err err = dir.CreateWrite(partial, json::Marshal(json::EncodeFields(kRecordFields, record)), kRecordMode)) {
    return err;
  }
  if (::renameat(dir.Fd(), partial.c_str(), dir.Fd(), name.c_str()) != 0) {
    Err err = errortypes::Errno();
    ::unlinkat(dir.Fd(), partial.c_str(), 0);
    return err;
  }
  return nullptr;
}

// A record found at start-up, under its file name.
struct Found {
  std::string name;
  RunRecord record;
};

std::optional<RunRecord> readRecord(const utils::TempDir& dir, const std::string& name) {
  if (!name.ends_with(kRecordSuffix)) return std::nullopt;
  auto [text, rc] = utils::ReadFile(dir.Join(name));
  if (rc != 0) return std::nullopt;
  auto [value, parseErr] = json::Parse(text);
  RunRecord record;
  if (parseErr || json::BindFields(value, kRecordFields, record) || record.pid <= 0 ||
      record.pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return record;
}

// Every record in dir; what is no record (a partial write, an unreadable
// file) is removed on the way.
std::vector<Found> takeRecords(const utils::TempDir& dir) {
  std::vector<Found> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.Path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (std::optional<RunRecord> record = readRecord(dir, name)) {
      found.push_back({std::move(name), std::move(*record)});
    } else {
      log::Error("profile: Failed to read run record", {{"file", dir.Join(name)}});
      ::unlinkat(dir.Fd(), name.c_str(), 0);
    }
  }
  return found;
}

// Deletes the run's files in the per-connection directory, only the
// credentials or all of them; through the directory's descriptor, so that
// nothing planted at a path is followed.
void deleteFiles(const utils::TempDir& temp, const RunRecord& record, bool credentialsOnly) {
  if (temp.Fd() < 0 || !record.files) return;
  for (const std::string& path : *record.files) {
    std::string name = std::filesystem::path(path).filename();
    if (temp.Join(name) != path || (credentialsOnly && !name.ends_with(kCredentialsSuffix))) continue;
    ::unlinkat(temp.Fd(), name.c_str(), 0);
  }
}

// A recorded OpenVPN that still runs, held so that no signal meant for it
// reaches a process that took over its pid.
struct Leftover {
  const RunRecord* record;
  utils::PinnedProcess process;
};

std::vector<Leftover> pinRunning(const std::vector<Found>& found) {
  std::vector<Leftover> running;
  for (const auto& [name, record] : found) {
    auto process = utils::PinnedProcess::Open(static_cast<pid_t>(record.pid), [&record](pid_t pid) {
      return utils::IdentifyProcess(pid) == record.identity();
    });
    if (process) running.push_back({&record, std::move(process)});
  }
  return running;
}

// SIGINT to each, SIGKILL to those still running 5 s later, as a stop does;
// then each has as long again to end.
void endAll(const std::vector<Leftover>& running) {
  for (const Leftover& run : running) {
    log::Info("profile: Stopping leftover run", {{"profile_id", run.record->id}});
    run.process.Signal(SIGINT);
  }
  auto deadline = std::chrono::steady_clock::now() + kKillDelay;
  for (const Leftover& run : running) {
    if (!run.process.EndedBy(deadline)) run.process.Signal(SIGKILL);
  }
  deadline = std::chrono::steady_clock::now() + kKillDelay;
  for (const Leftover& run : running) {
    if (!run.process.EndedBy(deadline)) {
      log::Error("profile: Leftover run did not end", {{"profile_id", run.record->id}});
    }
  }
}

}  // namespace

void recordRun(const std::string& id, pid_t pid, const std::vector<std::string>& files) {
  // None when the process has already ended: nothing left to end then.
  std::optional<utils::ProcessIdentity> identity = utils::IdentifyProcess(pid);
  if (!identity) return;
  RunRecord record{id, pid, static_cast<std::int64_t>(identity->startTime), identity->exe, files};
  if (Err cause = writeRecord(record)) {
    Err err = errortypes::Wrap<WriteError>(cause, "profile: Failed to write run record");
    log::Error("profile: Failed to record run", {{"profile_id", id}, {"error", err}});
  }
}

void forgetRun(const std::string& id) {
  auto [dir, rc] = openRunsDir();
  if (rc == 0) ::unlinkat(dir.Fd(), recordName(id).c_str(), 0);
}

void EndOrphanedRuns() {
  auto [dir, rc] = openRunsDir();
  if (rc != 0) {
    Err err = errortypes::Wrapf<errortypes::ReadError>(errortypes::Errno(rc), "profile: Failed to open %s",
                                                        utils::GetRunsPath());
    log::Error("profile: Failed to read run records", {{"error", err}});
    return;
  }
  const std::vector<Found> found = takeRecords(dir);
  if (found.empty()) return;
  auto [temp, tempErr] = utils::OpenTempDir();
  if (tempErr) log::Error("profile: Failed to delete leftover files", {{"error", tempErr}});
  // The credentials go before anything is waited for.
  for (const auto& [name, record] : found) deleteFiles(temp, record, true);
  const std::vector<Leftover> running = pinRunning(found);
  endAll(running);
  for (const auto& [name, record] : found) {
    deleteFiles(temp, record, false);
    ::unlinkat(dir.Fd(), name.c_str(), 0);
  }
  // What each run's own waiter would have done after its end.
  if (!running.empty()) {
    if (Err err = utils::RestoreScutilDns()) log::Error("profile: Failed to restore DNS", {{"error", err}});
  }
}

}  // namespace quorin::profile
