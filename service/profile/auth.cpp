/*
 * Writes the two-line credentials file that OpenVPN reads for a profile. The decoded name and
 * password go in as they are, or sealed for the server, where a box key wins over an RSA key. Both
 * sealed forms look up the stored token through SealInput, which also hands the token back to the
 * profile. Sealing comes before writing, so a failed seal leaves an earlier file alone.
 */
#include <sodium.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

using errortypes::Foreign;
using errortypes::ParseError;
using errortypes::Wrap;

constexpr mode_t kAuthMode = 0600;
constexpr std::size_t kBoxTokenLength = 16;
constexpr std::size_t kNonceLength = 32;
constexpr const char* kRsaPrefix = "<%=RSA_ENCRYPTED=%>";
constexpr const char* kBoxPrefix = "$x$";

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(utils::WallNow().time_since_epoch()).count();
}

// Base64 when it decodes, else the text itself; backslashes doubled, as
// OpenVPN reads the credentials file.
std::string decodeCredential(const std::string& text) {
  // Plain text that happens to be valid base64 is decoded too: "abcd" becomes three bytes.
  std::string value = decodeBase64(text).value_or(text);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

struct Lines {
  std::string first;
  std::string second;
};

// What the sealed schemes read of the profile; link receives its token.
struct SealInput {
  // References only: the decoded strings in writeAuth must live as long as this.
  const std::string& id;
  const std::string& rsaKey;
  const std::string& boxKey;
  const std::string& username;
  const std::string& password;
  token::TokenPtr& link;
};

// The token stored for these keys, linked and renewed when it has aged;
// nothing when none is stored.
std::pair<std::optional<std::string>, Err> storedToken(const SealInput& in) {
  // Assigned even when null, so a token from an earlier run is not kept for changed keys.
  in.link = token::Get(in.id, in.rsaKey, in.boxKey);
  if (!in.link) return {std::nullopt, nullptr};
  // Update must come before Copy, or an aged value would be sealed.
  if (Err err = in.link->Update()) return {std::nullopt, err};
  return {in.link->Copy().Value, nullptr};
}

std::pair<Lines, Err> boxLines(const SealInput& in) {
  std::optional<std::string> serverKey = decodeBase64(in.boxKey);
  if (!serverKey) {
    return {{}, Wrap<ParseError>(Foreign("illegal base64 data"), "profile: Failed to decode server box key")};
  }
  // Forces the 32 bytes crypto_box works with: 40 bytes are cut, 31 get a zero at the end.
  serverKey->resize(crypto_box_PUBLICKEYBYTES, '\0');
  auto [stored, err] = storedToken(in);
  if (err) return {{}, err};
  std::string value;
  if (stored) {
    value = std::move(*stored);
  } else {
    auto [fresh, randErr] = utils::RandStrComplex(kBoxTokenLength);
    if (randErr) return {{}, randErr};
    value = std::move(fresh);
  }
  // The parts have no separators: after a 16-character token come the seconds in decimal,
  // currently ten digits, then the password.
  auto [sealed, sealErr] = sealBox(value + std::to_string(unixNow()) + in.password, *serverKey);
  if (sealErr) return {{}, sealErr};
  // The name is left out in this scheme; line one carries the public key needed to open the box.
  return {{encodeBase64(sealed.publicKey, false), kBoxPrefix + encodeBase64(sealed.box, false)}, nullptr};
}

std::pair<Lines, Err> rsaLines(const SealInput& in) {
  auto [key, err] = RsaKey::Parse(in.rsaKey);
  if (err) return {{}, err};
  auto [nonce, randErr] = utils::RandStr(kNonceLength);
  if (randErr) return {{}, randErr};
  auto [stored, tokenErr] = storedToken(in);
  if (tokenErr) return {{}, tokenErr};
  json::Value authData{
      {"token", stored.value_or("")},
      {"password", in.password},
      {"nonce", nonce},
      {"timestamp", unixNow()},
  };
  auto [sealed, sealErr] = key.Encrypt(json::Marshal(authData));
  if (sealErr) return {{}, sealErr};
  return {{in.username, kRsaPrefix + encodeBase64(sealed, true)}, nullptr};
}

}  // namespace

std::pair<std::string, Err> Profile::writeAuth() {
  auto [dir, err] = utils::OpenTempDir();
  if (err) return {"", err};
  std::string username = decodeCredential(Username);
  std::string password = decodeCredential(Password);
  SealInput in{Id, ServerPublicKey, ServerBoxPublicKey, username, password, token};
  auto [lines, linesErr] = !ServerBoxPublicKey.empty() ? boxLines(in)
                           : !ServerPublicKey.empty()  ? rsaLines(in)
                                                       : std::pair{Lines{username, password}, Err()};
  if (linesErr) return {"", linesErr};
  auto [path, writeErr] = writeRunFile(dir, Id + ".auth", lines.first + "\n" + lines.second + "\n", kAuthMode);
  // The path goes back with the error, unlike the failures above, which return an empty one.
  if (writeErr) return {path, Wrap<WriteError>(writeErr, "profile: Failed to write profile auth")};
  return {path, nullptr};
}

}  // namespace quorin::profile
