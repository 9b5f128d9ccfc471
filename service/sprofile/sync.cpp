/*
 * Brings a profile up to date from its sync hosts. Sync walks the hosts; for each one syncProfile
 * signs a request, sends it, checks the HMAC over the received text and hands that text to
 * syncUpdate. There mergeSyncConf splits it into settings JSON and configuration text, the
 * settings are decoded before the profile is touched, and the result is committed. The same
 * SyncSecret keys both the request signature and the check of the answer.
 */
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <vector>

#include "service/sprofile/internal.h"
#include "service/sprofile/sync_internal.h"
#include "service/utils/utils.h"

namespace quorin::sprofile {
namespace {

using errortypes::Foreign;
using errortypes::New;
using errortypes::ParseError;
using errortypes::RequestError;
using errortypes::Wrap;

constexpr std::size_t kNonceLength = 32;
// syncProfile takes this status as success without an update, so Sync stops at that host instead
// of trying the next one.
constexpr long kStatusNothingToUpdate = 480;

// Wall time: the server judges the request's age by it.
std::string unixTimeText() {
  auto now = utils::WallNow().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Explicit ranges keep the result independent of the locale; bytes from 0x80 up fall outside them
// and get encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encodePathElement(std::string_view element) {
  // ".." becomes "%2E%2E" so that nothing on the way resolves it as a step up, while "a..b" keeps
  // its dots.
  const bool dotsOnly = !element.empty() && element.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : element) {
    if (unreserved(c) && !(dotsOnly && c == '.')) {
      out += static_cast<char>(c);
    } else {
      // "%" is encoded as well: an element "%2F" becomes "%252F" and decodes back to itself, not
      // to a slash.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A text that ends with a line feed ends with an empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into text, which must outlive them. Empty text still yields one empty line.
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Searches from the end, so of several assignments the last one counts. Returns the whole line,
// prefix included, or an empty view when there is none.
std::string_view lastLineWith(const std::vector<std::string_view>& lines, std::string_view prefix) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(prefix)) return *it;
  }
  return {};
}

// From the first open marker through the first close marker, and a line
// feed; nothing when either is missing or they come in the wrong order.
std::string inlineBlock(std::string_view text, std::string_view open, std::string_view close) {
  std::size_t start = text.find(open);
  std::size_t end = text.find(close);
  if (start == std::string_view::npos || end == std::string_view::npos || end <= start) return "";
  // For "<key>\nK\n</key>" start is 0, end is 8 and the close marker has 6 characters, so 14
  // characters are copied.
  return std::string(text.substr(start, end + close.size() - start)) + "\n";
}

// The settings a server may change; a setting the block leaves out becomes
// empty.
void takeSettings(Sprofile& to, Sprofile&& from) {
  // SyncSecret and SyncToken are left out on purpose of safety for the next request: a block that
  // names them has no effect on how it is signed.
  to.Name = std::move(from.Name);
  to.OrganizationId = std::move(from.OrganizationId);
  to.Organization = std::move(from.Organization);
  to.ServerId = std::move(from.ServerId);
  to.Server = std::move(from.Server);
  to.UserId = std::move(from.UserId);
  to.User = std::move(from.User);
  to.PreConnectMsg = std::move(from.PreConnectMsg);
  to.PasswordMode = std::move(from.PasswordMode);
  to.Token = from.Token;
  to.TokenTtl = from.TokenTtl;
  to.DisableReconnect = from.DisableReconnect;
  to.SyncHosts = std::move(from.SyncHosts);
  to.SyncHash = std::move(from.SyncHash);
  to.ServerPublicKey = std::move(from.ServerPublicKey);
  to.ServerBoxPublicKey = std::move(from.ServerBoxPublicKey);
}

// signature is the Base64 HMAC of conf; syncProfile compares the two before it uses conf.
struct SyncData {
  std::string signature;
  std::string conf;
};

const json::Fields<SyncData, 2> kSyncDataFields{{
    {"signature", &SyncData::signature},
    {"conf", &SyncData::conf},
}};

// Null stays null, so a result can be converted and returned without testing it first.
Err foreign(const lib::ErrorPtr& err) { return err ? Foreign(err->Text()) : nullptr; }

// The first JSON value of the body; anything but an object (null, say) is an
// answer without a configuration.
std::pair<SyncData, Err> decodeSyncData(const SyncAnswer& answer) {
  // A body cut short is an error even if the part that arrived would parse.
  if (answer.bodyErr) return {{}, answer.bodyErr};
  auto [value, err] = json::ParseFirst(answer.body);
  if (err) return {{}, foreign(err)};
  SyncData data;
  // For a non-object, data stays empty and err null; syncProfile then finds an empty conf and
  // reports no update.
  if (value.is_object()) err = json::BindFields(value, kSyncDataFields, data);
  return {std::move(data), foreign(err)};
}

// Unequal lengths are unequal; equal ones are compared in constant time.
bool sameSignature(const std::string& a, const std::string& b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Steps up to a request ready to send: path, URL check, nonce, signature.
std::pair<SyncRequest, Err> signedRequest(const Sprofile& s, const std::string& host) {
  const std::string path = syncPath(s);
  const std::string url = host + path;
  // Refuses a plain http host before the token is put into a request. The comparison is
  // case-sensitive.
  if (!url.starts_with("https")) return {{}, New<RequestError>("profile: Sync profile invalid URL")};

  const std::string timestamp = unixTimeText();
  auto [nonce, nonceErr] = utils::RandStr(kNonceLength);
  if (nonceErr) return {{}, nonceErr};
  // Token, timestamp, nonce and path must be the very strings that are sent, or the server
  // computes a different signature. The host is not part of the signed text.
  const std::string signature =
      syncSignature(s.SyncSecret, fmt::format("{}&{}&{}&GET&{}", s.SyncToken, timestamp, nonce, path));

  auto [req, reqErr] = SyncRequest::New(url);
  if (reqErr) return {{}, Wrap<RequestError>(reqErr, "profile: Sync profile request error")};
  req.Headers = {{"User-Agent", "quorin"}};
  req.Credentials = {
      {"Auth-Token", s.SyncToken}, {"Auth-Timestamp", timestamp}, {"Auth-Nonce", nonce}, {"Auth-Signature", signature}};
  return {std::move(req), nullptr};
}

}  // namespace

std::string syncPath(const Sprofile& s) {
  return "/key/sync/" + encodePathElement(s.OrganizationId) + "/" + encodePathElement(s.UserId) + "/" +
         encodePathElement(s.ServerId) + "/" + encodePathElement(s.SyncHash);
}

std::string syncSignature(std::string_view secret, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length)) {
    // An empty text returned here would equal an empty received signature in syncProfile, so a
    // failure must not pass as a result.
    throw errortypes::Panic("sprofile: HMAC-SHA512 failed");
  }
  // The 64 MAC bytes need 4 * ((64 + 2) / 3) = 88 characters. EVP_EncodeBlock also writes a NUL
  // behind them, which falls on the string's own terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(length));
  return out;
}

SyncMerge mergeSyncConf(std::string_view old, std::string_view data) {
  const std::vector<std::string_view> oldLines = splitLines(old);
  const std::string_view uvId = lastLineWith(oldLines, "setenv UV_ID ");
  const std::string_view uvName = lastLineWith(oldLines, "setenv UV_NAME ");

  SyncMerge out;
  bool blockOpen = false;
  for (std::string_view line : splitLines(data)) {
    // Testing settings lets only the first "#{" open a block; a later one stays in the text. The
    // opening line itself is handled by the next branch, which stores its "{".
    if (!out.settings && line == "#{") {
      out.settings.emplace();
      blockOpen = true;
    }
    if (blockOpen && line.starts_with('#')) {
      // Lines are joined without line feeds: "#{", "#\"name\":\"N\"" and "#}" give {"name":"N"}.
      // The closing line is appended before the block ends.
      out.settings->append(line.substr(1));
      blockOpen = line != "#}";
      continue;
    }
    if (line.starts_with("setenv UV_ID ")) {
      // Without a stored variable this is an empty view, and the server's line turns into an empty
      // one.
      line = uvId;
    } else if (line.starts_with("setenv UV_NAME ")) {
      line = uvName;
    }
    out.ovpnData.append(line).append("\n");
  }

  // The key direction and the credential blocks stay the stored ones.
  const bool keepKeyDirection =
      old.find("key-direction") != std::string_view::npos && out.ovpnData.find("key-direction") == std::string::npos;
  if (keepKeyDirection) out.ovpnData += "key-direction 1\n";
  out.ovpnData += inlineBlock(old, "<tls-auth>", "</tls-auth>");
  out.ovpnData += inlineBlock(old, "<cert>", "</cert>");
  out.ovpnData += inlineBlock(old, "<key>", "</key>");
  return out;
}

std::pair<bool, Err> Sprofile::Sync() {
  // A merge may replace SyncHosts; the walk keeps the list it began with.
  const TextList hosts = SyncHosts;
  if (!hosts) return {false, nullptr};
  Err last;
  for (const std::string& host : *hosts) {
    // A failed commit counts as an error too, so the walk can go on after a merge has already
    // changed the profile.
    auto [updated, err] = syncProfile(host);
    if (!err) return {updated, nullptr};
    last = err;
  }
  return {false, last};
}

std::pair<bool, Err> Sprofile::syncProfile(const std::string& host) {
  auto [req, reqErr] = signedRequest(*this, host);
  if (reqErr) return {false, reqErr};
  auto [answer, sendErr] = sendSync(req);
  if (sendErr) return {false, Wrap<RequestError>(sendErr, "sprofile: Sync profile connection error")};
  if (answer.status == kStatusNothingToUpdate) return {false, nullptr};
  if (answer.status != 200) {
    return {false, New<RequestError>(fmt::format("profile: Bad status {} code from server", answer.status))};
  }

  auto [data, parseErr] = decodeSyncData(answer);
  if (parseErr) return {false, Wrap<ParseError>(parseErr, "profile: Failed to parse response body")};
  // Comes before the signature check, so an answer without a configuration needs no signature.
  if (data.conf.empty()) return {false, nullptr};
  if (!sameSignature(syncSignature(SyncSecret, data.conf), data.signature)) {
    return {false, New<ParseError>("profile: Sync profile signature invalid")};
  }
  return syncUpdate(data.conf);
}

std::pair<bool, Err> Sprofile::syncUpdate(const std::string& data) {
  SyncMerge merged = mergeSyncConf(OvpnData, data);
  if (merged.settings) {
    // Decoding into a fresh profile leaves this one untouched on error and gives omitted settings
    // their empty values.
    Sprofile decoded;
    if (lib::ErrorPtr err = unmarshalRecord(*merged.settings, decoded)) {
      return {false, Wrap<ParseError>(foreign(err), "profile: Failed to parse sync conf data")};
    }
    takeSettings(*this, std::move(decoded));
  }
  OvpnData = std::move(merged.ovpnData);
  if (Err err = Commit()) return {false, err};
  return {true, nullptr};
}

}  // namespace quorin::sprofile
