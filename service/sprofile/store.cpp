#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "lib/log/log.h"
#include "service/sprofile/internal.h"
#include "service/utils/utils.h"

namespace quorin::sprofile {
namespace {

using errortypes::Errno;
using errortypes::ReadError;
using errortypes::Wrap;

// Process-wide and never destroyed: tasks may still use them while the
// process exits.
// Guards the cache and the State and AuthErrorCount of its records; not
// re-entrant.
std::mutex& cacheLock = *new std::mutex;
// Moved on by every commit and removal, without the lock.
std::atomic<std::uint64_t> changes{1};
// The value of changes that the cache was last loaded at, under the lock: a
// reload takes it before reading the directory, so a commit landing during
// the reading leaves the cache stale.
std::uint64_t loadedAt = 0;
// In file-name order after a reload.
std::vector<SprofilePtr>& cache = *new std::vector<SprofilePtr>;

constexpr std::string_view kProfileSuffix = ".conf";

struct Listing {
  std::vector<std::string> names;  // ascending byte order
  bool missing = false;
};

std::pair<Listing, Err> listDir(const std::string& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {Listing{.names = {}, .missing = true}, nullptr};
    return {out, Wrap<ReadError>(Errno(), "sprofile: Failed to read profiles directory")};
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") out.names.push_back(std::move(name));
  }
  int rc = errno;
  ::closedir(d);
  if (rc != 0) return {Listing(), Wrap<ReadError>(Errno(rc), "sprofile: Failed to read profiles directory")};
  std::sort(out.names.begin(), out.names.end());
  return {std::move(out), nullptr};
}

// The record of one profile file, or null after logging why there is none.
SprofilePtr loadRecord(const std::string& path) {
  auto [data, rc] = utils::ReadFile(path);
  if (rc) {
    log::Error("sprofile: Failed to read profile configuration", {{"path", path}, {"error", Errno(rc)}});
    return nullptr;
  }
  auto s = std::make_shared<Sprofile>();
  s->Path = path;
  if (lib::ErrorPtr parseErr = unmarshalRecord(data, *s)) {
    log::Error("sprofile: Failed to parse profile configuration", {{"path", path}, {"error", parseErr}});
    return nullptr;
  }
  return s;
}

// Runs change on every cached record under the lock.
template <class Change>
void changeCached(Change change) {
  std::lock_guard hold(cacheLock);
  for (const SprofilePtr& s : cache) change(*s);
}

Err reloadLocked(bool init) {
  std::map<std::string, bool> states;
  for (const SprofilePtr& s : cache) states[s->Id] = s->State;

  const std::uint64_t seen = changes.load();
  std::string dir = GetPath();
  auto [listing, err] = listDir(dir);
  if (err || listing.missing) return err;

  std::vector<SprofilePtr> loaded;
  for (const std::string& name : listing.names) {
    if (!name.ends_with(kProfileSuffix)) continue;
    SprofilePtr s = loadRecord(joinClean(dir, name));
    if (!s) continue;
    auto known = states.find(s->Id);
    s->State = init || (known != states.end() && known->second);
    loaded.push_back(std::move(s));
  }
  cache = std::move(loaded);
  loadedAt = seen;
  return nullptr;
}

// One item made of each cached record, reloading a stale cache first. The
// test and the reload are one step under the lock, so a caller never takes
// the old cache while another's reload fails.
template <class Make>
auto collect(Make make) -> std::pair<std::vector<decltype(make(std::declval<const Sprofile&>()))>, Err> {
  std::lock_guard hold(cacheLock);
  if (loadedAt != changes.load()) {
    if (Err err = reloadLocked(false)) return {{}, err};
  }
  std::vector<decltype(make(std::declval<const Sprofile&>()))> out;
  out.reserve(cache.size());
  for (const SprofilePtr& s : cache) out.push_back(make(*s));
  return {std::move(out), nullptr};
}

}  // namespace

Err Sprofile::Commit() const {
  std::string dir = GetPath();
  if (Err err = utils::ExistsMkdir(dir, 0700)) return err;
  if (Err err = replaceFile(joinClean(dir, Id + std::string(kProfileSuffix)), json::Marshal(encodeRecord(*this)))) {
    return err;
  }
  changes.fetch_add(1);
  return nullptr;
}

Err Reload(bool init) {
  std::lock_guard hold(cacheLock);
  return reloadLocked(init);
}

Err Activate(const std::string& prflId, const std::string& mode, const std::string& password) {
  std::lock_guard hold(cacheLock);
  std::vector<SprofilePtr> next;
  next.reserve(cache.size());
  for (const SprofilePtr& s : cache) {
    if (s->Id != prflId) {
      next.push_back(s);
      continue;
    }
    auto active = std::make_shared<Sprofile>(s->Copy());
    active->State = true;
    active->LastMode = mode;
    active->Password = password;
    if (Err err = active->Commit()) return err;
    next.push_back(std::move(active));
  }
  cache = std::move(next);
  return nullptr;
}

void Deactivate(const std::string& prflId) {
  changeCached([&](Sprofile& s) {
    if (s.Id == prflId) s.State = false;
  });
}

void SetAuthErrorCount(const std::string& prflId, std::int64_t errorCount) {
  changeCached([&](Sprofile& s) {
    if (s.Id == prflId) s.AuthErrorCount = errorCount;
  });
}

void Shutdown() {
  changeCached([](Sprofile& s) { s.State = false; });
}

std::shared_ptr<const Sprofile> Get(const std::string& prflId) {
  std::lock_guard hold(cacheLock);
  auto it = std::find_if(cache.begin(), cache.end(), [&](const SprofilePtr& s) { return s->Id == prflId; });
  return it == cache.end() ? nullptr : *it;
}

std::pair<std::vector<SprofilePtr>, Err> GetAll() {
  return collect([](const Sprofile& s) { return std::make_shared<Sprofile>(s.Copy()); });
}

std::pair<std::vector<SprofileClient>, Err> GetAllClient() {
  return collect([](const Sprofile& s) { return s.Client(); });
}

void Remove(const std::string& prflId) {
  std::string dir = GetPath();
  ::unlink(joinClean(dir, prflId + std::string(kProfileSuffix)).c_str());
  ::unlink(joinClean(dir, prflId + ".log").c_str());
  changes.fetch_add(1);
}

}  // namespace quorin::sprofile
