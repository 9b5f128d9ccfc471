/*
 * Produces random bytes, random texts and hexadecimal ids, and strips texts to ASCII letters and
 * digits. Random data comes from one process-wide source, by default OpenSSL's RAND_bytes, which
 * SetRandomSource can replace. The text functions draw bytes, encode them and cut the result to
 * length, trying again when it comes out too short. They return an Err on failure, while Uuid
 * throws a Panic.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr int maxTries = 10;

Err openSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return errortypes::Foreign("RAND_bytes failed");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return errortypes::Foreign(text);
}

Err secureSource(std::span<unsigned char> out) {
  while (!out.empty()) {
    // RAND_bytes takes its count as an int, so a larger request is filled in pieces of at most
    // INT_MAX bytes.
    int chunk = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
    if (RAND_bytes(out.data(), chunk) != 1) return openSslError();
    out = out.subspan(static_cast<std::size_t>(chunk));
  }
  return nullptr;
}

// Process-wide state is never destroyed: detached threads may still draw.
struct SourceSlot {
  std::mutex lock;
  RandomSource source = secureSource;
};

SourceSlot& sourceSlot() {
  static auto* slot = new SourceSlot;
  return *slot;
}

Err readSource(std::span<unsigned char> out) {
  RandomSource source;
  {
    // Copied under the lock but called outside it, so a source may itself call SetRandomSource
    // without a deadlock. It can therefore run on several threads at once, and still be running
    // after it was replaced.
    std::lock_guard guard(sourceSlot().lock);
    source = sourceSlot().source;
  }
  return source(out);
}

// Latin-1 so that every byte outside the class is removed, invalid UTF-8
// included.
const RE2* compileOutsideAlphaNum() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return new RE2("[^a-zA-Z0-9]+", options);
}

const RE2& randRe() {
  static const RE2* re = compileOutsideAlphaNum();
  return *re;
}

const RE2& alphaNumRe() {
  static const RE2* re = compileOutsideAlphaNum();
  return *re;
}

std::string base64NoPadding(const std::string& data) {
  // Four characters for every started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock adds.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Five base-85 digits of a big-endian group, written from "!" upwards.
void appendAscii85Group(std::string& out, const unsigned char* group, std::size_t count) {
  std::uint32_t value = 0;
  // Missing bytes count as zero, and count + 1 digits are kept: the single byte 0x61 gives
  // 1627389952, whose digits begin 31, 14, written "@/".
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | (i < count ? group[i] : 0);
  char digits[5];
  for (int i = 4; i >= 0; --i) {
    digits[i] = static_cast<char>('!' + value % 85);
    value /= 85;
  }
  out.append(digits, count + 1);
}

std::string ascii85(const std::string& data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::string out;
  out.reserve(data.size() / 4 * 5 + 5);
  for (std::size_t at = 0; at < data.size(); at += 4) {
    std::size_t count = std::min<std::size_t>(4, data.size() - at);
    // Only a full group of zeros shortens to "z"; a lone zero byte still becomes "!!", which keeps
    // its length known.
    bool zeros = count == 4 && std::all_of(bytes + at, bytes + at + 4, [](unsigned char b) { return b == 0; });
    if (zeros) {
      out += 'z';
    } else {
      appendAscii85Group(out, bytes + at, count);
    }
  }
  return out;
}

// Draws byteCount(n) bytes per try and keeps the first n characters of a
// try whose text is long enough; gives an empty text when none was.
template <class ByteCount, class Encode>
std::pair<std::string, Err> randomText(std::size_t n, ByteCount byteCount, Encode encode) {
  std::string result;
  for (int i = 0; i < maxTries; ++i) {
    auto [bytes, err] = RandBytes(byteCount(n));
    if (err) return {"", err};
    std::string text = encode(bytes);
    if (text.size() >= n) {
      result = text.substr(0, n);
      break;
    }
  }
  return {result, nullptr};
}

}  // namespace

// Gives back the source it replaces, so that a caller can restore it later.
RandomSource SetRandomSource(RandomSource source) {
  if (!source) source = secureSource;  // an empty one puts the default back
  std::lock_guard guard(sourceSlot().lock);
  std::swap(source, sourceSlot().source);
  return source;
}

std::pair<std::string, Err> RandBytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (Err err = readSource({reinterpret_cast<unsigned char*>(bytes.data()), n})) {
    return {"", errortypes::Wrap<errortypes::UnknownError>(err, "utils: Random read error")};
  }
  return {bytes, nullptr};
}

// For n = 32 each try draws 40 bytes, which encode to 54 characters; up to 22 of them may be lost
// as + or / before a new try is needed.
std::pair<std::string, Err> RandStr(std::size_t n) {
  auto [text, err] = randomText(
      n, [](std::size_t k) { return (5 * k + 3) / 4; },
      [](const std::string& bytes) {
        std::string text = base64NoPadding(bytes);
        RE2::GlobalReplace(&text, randRe(), "");
        return text;
      });
  // n = 0 also ends in the error below, as its text is empty.
  if (err || !text.empty()) return {text, err};
  return {"", errortypes::New<errortypes::UnknownError>("utils: Random generate error")};
}

// For n = 32 a try draws 45 bytes, normally 57 characters. Nothing is filtered out, so a try falls
// short only when zero groups shrink to "z".
std::pair<std::string, Err> RandStrComplex(std::size_t n) {
  auto [text, err] = randomText(n, [](std::size_t k) { return (7 * k + 4) / 5; }, ascii85);
  if (err || !text.empty()) return {text, err};
  return {"", errortypes::New<errortypes::UnknownError>("utils: Random complex generate error")};
}

// The 16 bytes are written as plain hex, high half first: 32 characters, with no dashes and no
// version bits set.
std::string Uuid() {
  unsigned char bytes[16];
  if (Err err = readSource(bytes)) {
    throw errortypes::Panic(errortypes::Wrap<IoError>(err, "utils: Failed to get random data"));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

// Works on bytes, so a non-ASCII UTF-8 letter is removed whole: "a-é1" gives "a1".
std::string FilterStr(std::string_view input) {
  std::string out(input);
  RE2::GlobalReplace(&out, alphaNumRe(), "");
  return out;
}

}  // namespace quorin::utils
