/*
 * Converts between base64 text and raw bytes held in strings. Decoding drops line breaks, then
 * turns each group of four characters into 24 bits and up to three bytes, and gives nullopt for a
 * bad length or character. Encoding goes through libsodium.
 */
#include <sodium.h>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

constexpr std::size_t kGroup = 4;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// libsodium's decoder refuses non-zero fill bits, which senders leave.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % kGroup != 0) return std::nullopt;
  // Padding shortens the last group only, so '=' elsewhere reaches sextet() and fails the whole
  // decode. Empty text gives an empty string, not nullopt.
  std::size_t padding = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  std::string out;
  out.reserve(clean.size() / kGroup * 3);
  for (std::size_t i = 0; i < clean.size(); i += kGroup) {
    bool last = i + kGroup == clean.size();
    std::size_t digits = last ? kGroup - padding : kGroup;
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < kGroup; ++j) {
      int v = j < digits ? sextet(clean[i + j]) : 0;
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    // Two digits give one byte, three give two. "QQ==" and "QR==" both yield 0x41, as the leftover
    // bits are dropped.
    for (std::size_t k = 0; k + 1 < digits; ++k) out += static_cast<char>(bits >> (16 - 8 * k) & 0xff);
  }
  return out;
}

std::string encodeBase64(std::string_view data, bool padded) {
  int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace quorin::profile
