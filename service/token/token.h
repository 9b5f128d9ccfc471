// Short-lived authentication tokens, one per profile id, kept in memory
// only. The credentials file seals a token's value for the VPN server; the
// output parser marks it valid once the connection is up and renews it
// after an authentication failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "lib/json/json.h"
#include "service/errortypes/errortypes.h"
#include "service/utils/utils.h"

namespace quorin::token {

// A point in time as the wall clock shows it, with the monotonic reading
// that ages are measured on, so that a change of the system time changes no
// age.
struct Time {
  utils::WallTime Wall;
  utils::MonoTime Mono;
};

// One record. A record in the store, or linked from a connection, is shared:
// its fields are read and written only under the store's lock, which the
// methods below take. A copy (Copy, Update's result) is the caller's own.
struct Token {
  std::string Profile;
  std::string ServerPublicKey;
  std::string ServerBoxPublicKey;
  std::string Value;  // 16 characters of the ascii85 alphabet
  Time Timestamp;     // when Value was made
  std::int64_t Ttl = 0;
  bool Valid = false;

  // Logs "token: Token init", clears Valid and makes a new value; a failing
  // random source leaves Value and Timestamp as they were.
  [[nodiscard]] Err Init();
  // The age rule: renews the record (Init) when more than Ttl seconds have
  // passed since Timestamp.
  [[nodiscard]] Err Update();
  // Marks the value as carried by a connection that came up.
  void SetValid();
  // The record's fields, taken under the lock.
  Token Copy() const;
};

using TokenPtr = std::shared_ptr<Token>;

// The record stored under profile, if it was made for exactly these keys;
// an empty profile id finds nothing.
TokenPtr Get(const std::string& profile, const std::string& serverPublicKey, const std::string& serverBoxPublicKey);
// Finds or makes (and stores) the record, sets its Ttl and applies the age
// rule; gives a copy of its fields.
[[nodiscard]] std::pair<Token, Err> Update(const std::string& profile, const std::string& serverPublicKey,
                             const std::string& serverBoxPublicKey, std::int64_t ttl);
void Clear(const std::string& profile);

// JSON form {"profile","timestamp","ttl","valid"}; the timestamp is RFC 3339
// text in the local zone with the fraction to nanoseconds.
void to_json(json::Value& out, const Token& t);

}  // namespace quorin::token
