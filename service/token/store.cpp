/*
 * Keeps one shared record per profile and hands it out only to callers naming the same server
 * keys. Update does lookup, creation and renewal under a single hold of the lock, so two callers
 * cannot both create a record.
 */
#include <map>

#include "service/token/internal.h"

namespace quorin::token {
namespace {

// Under storeLock; never destroyed, like every process-wide registry.
std::map<std::string, TokenPtr>& store() {
  static auto* s = new std::map<std::string, TokenPtr>;
  return *s;
}

TokenPtr getLocked(const std::string& profile, const std::string& serverPublicKey,
                   const std::string& serverBoxPublicKey) {
  if (profile.empty()) return nullptr;
  auto it = store().find(profile);
  if (it == store().end()) return nullptr;
  const Token& t = *it->second;
  // Changed keys count as not found, so Update then replaces the record; holders of the old
  // pointer keep the old record.
  if (t.ServerPublicKey != serverPublicKey || t.ServerBoxPublicKey != serverBoxPublicKey) return nullptr;
  return it->second;
}

}  // namespace

TokenPtr Get(const std::string& profile, const std::string& serverPublicKey, const std::string& serverBoxPublicKey) {
  std::lock_guard hold(storeLock());
  return getLocked(profile, serverPublicKey, serverBoxPublicKey);
}

std::pair<Token, Err> Update(const std::string& profile, const std::string& serverPublicKey,
                             const std::string& serverBoxPublicKey, std::int64_t ttl) {
  std::lock_guard hold(storeLock());
  TokenPtr t = getLocked(profile, serverPublicKey, serverBoxPublicKey);
  if (!t) {
    auto fresh = std::make_shared<Token>();
    fresh->Profile = profile;
    fresh->ServerPublicKey = serverPublicKey;
    fresh->ServerBoxPublicKey = serverBoxPublicKey;
    // Stored only after this succeeds, so a failure leaves the map as it was.
    if (Err err = initLocked(*fresh)) return {Token(), err};
    store()[profile] = fresh;
    t = fresh;
  }
  // Set before the age rule, so a shorter ttl acts at once: a record 100 seconds old is renewed
  // when ttl is 60.
  t->Ttl = ttl;
  Err err = updateLocked(*t);
  // The copy is made before the lock is released.
  return {*t, err};
}

void Clear(const std::string& profile) {
  std::lock_guard hold(storeLock());
  store().erase(profile);
}

}  // namespace quorin::token
