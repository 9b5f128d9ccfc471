// Imported profile files: the request body of a profile marked for
// autostart, sealed with AES-256-GCM under the imported profile key, one
// file per profile id (nonce | ciphertext | tag).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "service/errortypes/errortypes.h"
#include "service/handlers/profile_data.h"

namespace quorin::handlers {

// Held for the whole of each save and each load.
extern std::mutex& lock;

// Production: /var/lib/quorin-client/import.key, outside the profile store;
// development mode: in the development directory.
std::string importKeyPath();
// The 32-byte key from its file, which must be a regular root-owned file of
// mode 0600 holding exactly 32 bytes; anything else there is an error and
// is left as it is. With createMissing, a missing file is made first (32
// random bytes, mode 0600, synced, linked into place so it is never seen
// partly written); without, a missing file is an error.
[[nodiscard]] std::pair<std::string, Err> importKey(bool createMissing);

// Replaces the file at path with value sealed under the key: written to a
// temporary file one directory up (never named like a profile), synced and
// renamed over path, so a failed or interrupted save leaves the old file.
// Makes the key on first use.
[[nodiscard]] Err saveImportedProfile(const std::string& path, const profileData& value);
// Fills value from the file at path: keys the file lacks leave their fields
// as they were; nothing is decoded unless the tag verifies.
[[nodiscard]] Err loadImportedProfile(const std::string& path, profileData& value);

// Fills value from the sealed content of a file, as loadImportedProfile
// does: keys it lacks leave their fields as they were; nothing is decoded
// unless the tag verifies.
[[nodiscard]] Err openImportedProfile(std::string_view data, std::string_view key, profileData& value);

// The nonce (12 fresh random bytes), the ciphertext and the 16-byte tag.
// Keys of 16, 24 or 32 bytes.
[[nodiscard]] std::pair<std::string, Err> encrypt(std::string_view plaintext, std::string_view key);
// The plaintext, or nothing and an error: "ciphertext too short" below 12
// bytes, the authentication error for anything whose tag does not verify.
[[nodiscard]] std::pair<std::string, Err> decrypt(std::string_view data, std::string_view key);

}  // namespace quorin::handlers
