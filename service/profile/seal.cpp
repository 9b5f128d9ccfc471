/*
 * Encrypts messages for a server in two ways: RSA-OAEP under a public key read from PEM text, and
 * a libsodium box under an X25519 key. Parse looks for the first PEM block that decodes, turns its
 * bytes into an OpenSSL key and stores that in the RsaKey on which Encrypt is later called.
 * sealBox needs no RsaKey: it makes a new key pair per call and returns the public half beside the
 * box. Failures come back as an Err next to an empty value.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <climits>
#include <memory>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

using errortypes::Foreign;
using errortypes::New;
using errortypes::ParseError;
using errortypes::ReadError;
using errortypes::Wrap;

constexpr const char* kParseKeyMessage = "profile: Failed to parse public key";
constexpr const char* kEncryptMessage = "profile: Failed to encrypt auth data";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// OPENSSL_free is a macro and has no address, so it cannot be a template argument of Deleter;
// these two functions stand in for it, one per pointer type.
void freeOpenssl(unsigned char* p) { OPENSSL_free(p); }
void freeOpensslText(char* p) { OPENSSL_free(p); }
using OpensslBytes = std::unique_ptr<unsigned char, Deleter<unsigned char, freeOpenssl>>;
using OpensslText = std::unique_ptr<char, Deleter<char, freeOpensslText>>;

// The oldest failure queued on this thread, and an empty queue after it.
Err opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue gives code 0, which has no reason text, so the caller's fallback is used.
  if (code == 0) return Foreign(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Foreign(text);
}

// The DER bytes of a text that starts with a PEM block, or nothing.
std::optional<std::string> readPemBlock(std::string_view text) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "measure with strlen", so a
  // size that does not fit must not reach the cast.
  if (text.size() > INT_MAX) return std::nullopt;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  int found = PEM_read_bio(bio.get(), &name, &header, &data, &length);
  // Held before found is tested, so that every return below frees the three buffers; a null
  // pointer is not passed to the deleter.
  OpensslText nameHold(name);
  OpensslText headerHold(header);
  OpensslBytes dataHold(data);
  // A failed attempt leaves its reasons in the queue. Left there, the oldest would be returned by
  // a later opensslError for an unrelated failure.
  ERR_clear_error();
  if (found != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

// The DER bytes of the first complete PEM block, or nothing. A block runs
// from its BEGIN line to the next END line; one that the next BEGIN line
// cuts short, or that does not decode, is skipped like any other text. Each
// byte is read by at most one attempt.
std::optional<std::string> firstPemBlock(std::string_view text) {
  constexpr std::size_t none = std::string_view::npos;
  std::size_t blockStart = none;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lineFeed = text.find('\n', at);
    // A last line without a line feed runs to the end of the text, so an END line there still
    // closes its block and the loop then stops.
    const std::size_t next = lineFeed == none ? text.size() : lineFeed + 1;
    const std::string_view line = text.substr(at, next - at);
    if (line.starts_with("-----BEGIN ")) {
      // A second BEGIN line overwrites the start: in "x\n-----BEGIN A-----\n-----BEGIN B-----\n"
      // it moves from 2 to 20, and block A is dropped.
      blockStart = at;
    } else if (blockStart != none && line.starts_with("-----END ")) {
      if (auto der = readPemBlock(text.substr(blockStart, next - blockStart))) return der;
      blockStart = none;
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::pair<RsaKey, Err> RsaKey::Parse(std::string_view text) {
  std::optional<std::string> der = firstPemBlock(text);
  if (!der) return {RsaKey(), New<ParseError>(kParseKeyMessage)};
  const auto* begin = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* end = begin;
  // The PEM label is not looked at; the bytes must decode as a bare RSA public key. d2i_PublicKey
  // moves end past what it consumed, while begin stays for the comparison below.
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &end, static_cast<long>(der->size()));
  if (!key) return {RsaKey(), Wrap<ParseError>(opensslError("not an RSA public key"), kParseKeyMessage)};
  RsaKey out;
  // Owned from here on, so the return for trailing data frees the key too.
  out.key_.reset(key, EVP_PKEY_free);
  if (end != begin + der->size()) {
    return {RsaKey(), Wrap<ParseError>(Foreign("trailing data after the RSA public key"), kParseKeyMessage)};
  }
  return {out, nullptr};
}

std::pair<std::string, Err> RsaKey::Encrypt(std::string_view message) const {
  auto fail = [] {
    return std::pair{std::string(), Wrap<errortypes::WriteError>(opensslError("RSA-OAEP failed"), kEncryptMessage)};
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  // The padding mode has to be set before the OAEP digests, which are refused without it. The
  // receiver must use SHA-512 for both as well. OAEP then takes 2 * 64 + 2 = 130 bytes of the
  // modulus size: a 2048-bit key encrypts at most 126 bytes, and a longer message ends in fail().
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha512()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) != 1) {
    return fail();
  }
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = 0;
  // With a null output this only reports the room needed; the second call encrypts and sets length
  // to the bytes written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, message.size()) != 1) return fail();
  std::string out(length, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, message.size()) != 1) {
    return fail();
  }
  out.resize(length);
  return {out, nullptr};
}

std::pair<SealedBox, Err> sealBox(std::string_view message, const std::string& serverKey) {
  // Run once, by the first call; sodium_init returns 1 when the library is already set up, hence
  // >= 0. A failure is remembered, and later calls fail too.
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return {{}, Wrap<WriteError>(Foreign("libsodium could not be initialised"), kEncryptMessage)};

  auto [secret, err] = utils::RandBytes(crypto_box_SECRETKEYBYTES);
  if (err) return {{}, Wrap<ReadError>(err, "profile: Failed to generate nacl key")};
  auto* sk = reinterpret_cast<unsigned char*>(secret.data());
  SealedBox out;
  out.publicKey.resize(crypto_box_PUBLICKEYBYTES);
  auto* pk = reinterpret_cast<unsigned char*>(out.publicKey.data());
  if (crypto_scalarmult_base(pk, sk) != 0) {
    sodium_memzero(secret.data(), secret.size());
    return {{}, Wrap<ReadError>(Foreign("degenerate X25519 key"), "profile: Failed to generate nacl key")};
  }

  unsigned char digest[crypto_hash_sha256_BYTES];
  // The nonce is the first 24 of the 32 digest bytes of the public key, so the receiver can
  // compute it from publicKey and it need not be sent. That relies on the key pair being new for
  // each box: a reused pair would repeat the nonce.
  crypto_hash_sha256(digest, pk, crypto_box_PUBLICKEYBYTES);
  static_assert(crypto_box_NONCEBYTES <= crypto_hash_sha256_BYTES);

  out.box.resize(crypto_box_MACBYTES + message.size());
  int sealed = crypto_box_easy(reinterpret_cast<unsigned char*>(out.box.data()),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
                               reinterpret_cast<const unsigned char*>(serverKey.data()), sk);
  // Wiped before the result is tested, so the secret key is cleared on both outcomes.
  sodium_memzero(secret.data(), secret.size());
  if (sealed != 0) return {{}, Wrap<WriteError>(Foreign("libsodium refused the server box key"), kEncryptMessage)};
  return {out, nullptr};
}

}  // namespace quorin::profile
