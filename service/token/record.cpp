/*
 * Implements a record's life cycle: making a value, renewing it by age and marking it valid. The
 * public methods take the store lock and delegate to the Locked functions, which the store also
 * calls while holding it. That lock is not recursive, so code under it must not call the public
 * methods.
 */
#include <limits>

#include "lib/log/log.h"
#include "service/token/internal.h"
#include "service/utils/utils.h"

namespace quorin::token {
namespace {

constexpr std::size_t kValueLength = 16;

Time now() { return {utils::WallNow(), utils::MonoNow()}; }

// Elapsed time beyond ttl seconds, without overflowing for extreme ttls.
bool olderThan(std::chrono::nanoseconds elapsed, std::int64_t ttl) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  using Limits = std::numeric_limits<std::int64_t>;
  // The largest ttl that can be multiplied is 9223372036 seconds; anything above counts as never
  // reached.
  if (ttl > Limits::max() / kNanos) return false;
  if (ttl < Limits::min() / kNanos) return true;
  return elapsed.count() > ttl * kNanos;
}

}  // namespace

std::mutex& storeLock() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static std::mutex* m = new std::mutex;
  return *m;
}

Err initLocked(Token& t) {
  log::Info("token: Token init", {{"profile", t.Profile}});
  // Cleared before the random source is asked, so a failed renewal leaves the record not valid.
  t.Valid = false;
  auto [value, err] = utils::RandStrComplex(kValueLength);
  if (err) return err;
  t.Value = std::move(value);
  t.Timestamp = now();
  return nullptr;
}

Err updateLocked(Token& t) {
  auto elapsed = now().Mono - t.Timestamp.Mono;
  // An age of exactly Ttl seconds still keeps the value.
  if (olderThan(elapsed, t.Ttl)) return initLocked(t);
  return nullptr;
}

Err Token::Init() {
  std::lock_guard hold(storeLock());
  return initLocked(*this);
}

Err Token::Update() {
  std::lock_guard hold(storeLock());
  return updateLocked(*this);
}

void Token::SetValid() {
  std::lock_guard hold(storeLock());
  Valid = true;
}

Token Token::Copy() const {
  std::lock_guard hold(storeLock());
  return *this;
}

}  // namespace quorin::token
