// The request record of the profile routes, which is also the plaintext of
// an imported profile file.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error/error.h"
#include "lib/json/json.h"

namespace quorin::handlers {

struct profileData {
  std::string Id;
  std::string Mode;
  std::string OrgId;
  std::string UserId;
  std::string ServerId;
  std::string SyncToken;
  std::string SyncSecret;
  bool SplitTunnel = false;
  std::string ConfPath;
  std::string Data;
  std::string Username;
  std::string Password;
  std::string ServerPublicKey;
  std::string ServerBoxPublicKey;
  std::int64_t TokenTtl = 0;
  bool Reconnect = false;
  bool Timeout = false;
  bool Autostart = false;

  bool operator==(const profileData&) const = default;
};

// All 18 keys in field order, empty values included.
json::Value encodeProfileData(const profileData& d);
// Binds an object into d: absent keys and nulls leave their fields as they
// were, unknown keys are ignored, a value of the wrong type fails.
[[nodiscard]] lib::ErrorPtr bindProfileData(const json::Value& value, profileData& d);

}  // namespace quorin::handlers
