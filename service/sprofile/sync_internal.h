// Package-private parts of the synchronisation: the text rules of the
// merge, the signature, and the process-wide HTTPS client on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errortypes/errortypes.h"
#include "service/sprofile/sprofile.h"

namespace quorin::sprofile {

// ---- Merge and signature (sync.cpp) ----

struct SyncMerge {
  // The received configuration without its settings block, with the stored
  // user variables and then the stored credential blocks.
  std::string ovpnData;
  // The JSON text of the settings block, when one was opened.
  std::optional<std::string> settings;
};

SyncMerge mergeSyncConf(std::string_view old, std::string_view data);

// Padded standard Base64 of HMAC-SHA512 over text, keyed with secret.
std::string syncSignature(std::string_view secret, std::string_view text);

// "/key/sync/<org>/<user>/<server>/<hash>", each element percent-encoded
// outside [A-Za-z0-9._~-] and an element of dots only encoded whole, so that
// no identifier can change the request's path, query or fragment.
std::string syncPath(const Sprofile& s);

// ---- HTTPS client (sync_client.cpp) ----

// Every request, redirects and reading the answer included.
inline constexpr std::chrono::seconds kSyncTimeout{10};
// Connection and TLS handshake of each hop.
inline constexpr std::chrono::seconds kSyncHandshakeTimeout{10};
inline constexpr int kSyncMaxRedirects = 10;
inline constexpr std::size_t kSyncMaxBody = 4 << 20;

struct SyncHeader {
  std::string name;
  std::string value;
};

// A GET whose URL libcurl can parse.
class SyncRequest {
 public:
  // The error is libcurl's reason when url cannot be parsed.
  [[nodiscard]] static std::pair<SyncRequest, Err> New(const std::string& url);

  const std::string& Url() const { return url_; }

  // Sent on every hop.
  std::vector<SyncHeader> Headers;
  // Sent only to the origin (scheme, host, port) of Url: a redirect
  // elsewhere does not get them.
  std::vector<SyncHeader> Credentials;

 private:
  std::string url_;
};

struct SyncAnswer {
  long status = 0;
  // Read for status 200 only, up to kSyncMaxBody bytes.
  std::string body;
  // Why the body of a 200 answer could not be read whole.
  Err bodyErr;
};

// Sends req, following redirects to https URLs. The error (the cause of a
// connection failure) means that no final answer arrived.
[[nodiscard]] std::pair<SyncAnswer, Err> sendSync(const SyncRequest& req);

}  // namespace quorin::sprofile
