#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tuple>

#include "lib/log/log.h"
#include "service/command/command.h"
#include "service/main/main.h"
#include "service/profile/profile.h"
#include "service/utils/utils.h"

namespace quorin::main {
namespace {

// Every entry's name, sorted; directories too.
std::pair<std::vector<std::string>, Err> listNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  // Names read before an error are dropped too: a partial list would make autostart forget
  // failures of files still there.
  if (ec) return {{}, errortypes::Foreign("open " + dir + ": " + ec.message())};
  std::sort(names.begin(), names.end());
  return {std::move(names), nullptr};
}

// -1 when the entry cannot be examined.
std::int64_t modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A substring is enough: the file "bc" counts as registered while a profile "xabcx" is.
bool occursInAny(const std::string& name, const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.find(name) != std::string::npos; });
}

}  // namespace

Supervisor::Supervisor(std::string dir, StartSaved startSaved)
    : dir_(std::move(dir)), startSaved_(std::move(startSaved)) {}

void Supervisor::Run() {
  utils::Sleep(kSupervisorDelay);
  // A ticker: a pass that overruns is followed at once by one more, then
  // the passes keep to the rhythm.
  utils::MonoTime tick = utils::MonoNow() + kSupervisorPeriod;
  for (;;) {
    if (utils::MonoTime now = utils::MonoNow(); tick > now) utils::Sleep(tick - now);
    Pass();
    utils::MonoTime now = utils::MonoNow();
    tick += kSupervisorPeriod;
    // Take a pass due at 32 s that ends at 34.5 s: tick becomes 33, then 34, which is past, so one
    // pass runs at once and the next at 35.
    if (tick <= now) tick += ((now - tick) / kSupervisorPeriod) * kSupervisorPeriod;
  }
}

void Supervisor::Pass() {
  reapUninstalls();
  checkApplication();
  std::vector<std::string> ids;
  for (const auto& [id, p] : profile::GetProfiles()) {
    ids.push_back(id);
    if (exists(p->GetConfPath()).first) continue;
    std::ignore = p->Stop(true);
    std::remove((dir_ + "/" + id).c_str());
  }
  autostart(ids);
}

void Supervisor::checkApplication() {
  auto [found, err] = exists(kBundleCheckPath);
  // Only "does not exist" counts: a bundle that cannot be examined, or is
  // being replaced, is no reason to uninstall.
  missingPasses_ = found || err ? 0 : std::min(missingPasses_ + 1, kMissingPasses);
  // The count stays at its cap, so every further missing pass starts the command again, also after
  // a failed start.
  if (missingPasses_ < kMissingPasses) return;
  log::Info("main: Quorin Path not found, unloading service.");
  startUninstall();
}

void Supervisor::startUninstall() {
  command::Cmd cmd = command::Command("sh", {"-c", kUninstallCommand});
  if (cmd.Start()) return;
  uninstalls_.push_back(cmd.Process());
}

void Supervisor::reapUninstalls() {
  std::erase_if(uninstalls_, [](const std::shared_ptr<command::Process>& process) {
    return process->WaitUntil(command::Process::Clock::now()).has_value();
  });
}

void Supervisor::autostart(const std::vector<std::string>& ids) {
  auto [names, err] = listNames(dir_);
  if (err) {
    log::Error("main: Failed to read profile temp dir", {{"error", err}});
    return;
  }
  // Forgetting vanished files lets one saved again under the same name log anew; the search needs
  // names sorted.
  std::erase_if(failedStarts_, [&](const auto& failed) {
    return !std::binary_search(names.begin(), names.end(), failed.first);
  });
  for (const std::string& name : names) {
    if (occursInAny(name, ids)) continue;
    if (Err startErr = startSaved_(name)) {
      startFailed(name, startErr);
    } else {
      failedStarts_.erase(name);
    }
  }
}

void Supervisor::startFailed(const std::string& name, const Err& err) {
  const std::int64_t mtime = modificationTime(dir_ + "/" + name);
  auto [it, added] = failedStarts_.try_emplace(name, mtime);
  // The start itself is tried on each pass; just the log line is held back while the time stays
  // the same.
  if (!added && it->second == mtime) return;
  it->second = mtime;
  log::Error("main: AutoStart failed", {{"error", err}});
}

void StartSupervisor(std::string dir, StartSaved startSaved) {
  std::thread([supervisor = Supervisor(std::move(dir), std::move(startSaved))]() mutable {
    // No guard of its own: a failure ends the process, without abort().
    try {
      supervisor.Run();
    } catch (...) {
      ExitUnrecoverable(std::current_exception());
    }
  }).detach();
}

}  // namespace quorin::main
