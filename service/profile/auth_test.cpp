/*
 * Checks how a profile's credentials become the two lines of p1.auth in three forms: plain text,
 * JSON sealed for an RSA key, and a message sealed in a libsodium box. A test fills the fixture's
 * profile, calls WriteAuth through write() or expectFailureKeepingEarlierFile(), and opens the
 * result with the private key it holds. The helpers undo the sealing step by step, so a change of
 * prefix, padding, hash or message layout has to be made here too. Tests share the directory
 * /tmp/quorin, the token store and the random source: SetUp resets the first two, RandomFailure
 * puts back the third.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "service/constants/constants.h"
#include "service/profile/testing_helpers.h"
#include "service/utils/testing_helpers.h"

namespace quorin::profile {
namespace {

using ::testing::MatchesRegex;
using utils::testing_helpers::ExpectError;
using utils::testing_helpers::ModeOf;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::WriteText;

constexpr const char* kTemp = "/tmp/quorin";
constexpr const char* kAuthPath = "/tmp/quorin/p1.auth";
// 19 characters long; rsaJson() cuts the prefix off by that number, so the two must change
// together.
constexpr const char* kRsaPrefix = "<%=RSA_ENCRYPTED=%>";
// Three characters, which openBox() skips with substr(3).
constexpr const char* kBoxPrefix = "$x$";

// Whole seconds, the unit of the sealed timestamps, so a time taken before and one taken after a
// write can bracket them without rounding.
std::int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string base64(std::string_view data, bool padded) { return encodeBase64(data, padded); }

// ---- RSA ----

using Pkey = std::shared_ptr<EVP_PKEY>;

// The size is a variadic argument that OpenSSL reads as a size_t, hence the cast: a plain unsigned
// would be read with the wrong width. The shared_ptr owns the key and frees it through
// EVP_PKEY_free.
Pkey rsaKey(unsigned bits) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)), EVP_PKEY_free);
}

// The public key as PEM: PKCS#1 ("type-specific") or SubjectPublicKeyInfo.
std::string publicPem(const Pkey& key, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, void (*)(OSSL_ENCODER_CTX*)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
  // A null pointer makes the encoder allocate the buffer itself; it is copied into the string and
  // then has to be released with OPENSSL_free.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx.get(), &data, &length), 1);
  std::string pem(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return pem;
}

// Generated once per size: key generation is slow under the sanitizers.
const Pkey& rsaServerKey(unsigned bits) {
  // Never deleted, so no key is freed during static destruction. A std::map does not move its
  // elements, so references returned earlier stay valid when another size is added.
  static auto* keys = new std::map<unsigned, Pkey>;
  // Inserts an empty pointer only when the size is new; the key is generated in that case alone.
  auto [it, added] = keys->try_emplace(bits);
  if (added) it->second = rsaKey(bits);
  return it->second;
}
std::string rsaPem(unsigned bits) { return publicPem(rsaServerKey(bits), "type-specific"); }

// Reverses the RSA sealing with OAEP and SHA-512 for both the label hash and the mask generation.
// Both settings have to equal those used for sealing, or the decryption fails. A failure is
// recorded and gives an empty string, so the caller's own checks still run.
std::string decryptOaep(const Pkey& key, const std::string& sealed) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha512());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512());
  // The plaintext is always shorter than the ciphertext, so a buffer of that size is enough. The
  // length goes in as the capacity and comes back as the real size, to which the string is then
  // cut.
  std::string out(sealed.size(), '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()) != 1) {
    ADD_FAILURE() << "OAEP decryption failed";
    return "";
  }
  out.resize(length);
  return out;
}

// ---- Box ----

struct BoxPair {
  // Both keys are raw bytes, not Base64; a test encodes the public one before it goes into the
  // profile.
  std::string publicKey;
  std::string secretKey;
};

BoxPair boxPair() {
  BoxPair pair{std::string(crypto_box_PUBLICKEYBYTES, '\0'), std::string(crypto_box_SECRETKEYBYTES, '\0')};
  crypto_box_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                     reinterpret_cast<unsigned char*>(pair.secretKey.data()));
  return pair;
}

// Opens line 2 with the ephemeral key of line 1; the nonce is derived from it.
std::string openBox(const std::string& line1, const std::string& line2, const std::string& secretKey) {
  auto ephemeral = decodeBase64(line1 + "=");
  EXPECT_TRUE(ephemeral);
  EXPECT_THAT(line2, ::testing::StartsWith(kBoxPrefix));
  std::string sealedText = line2.substr(3);
  // Restores the stripped padding: 62 characters leave a remainder of 2 and get two "=", while a
  // multiple of four gets none because of the outer modulo.
  auto sealed = decodeBase64(sealedText + std::string((4 - sealedText.size() % 4) % 4, '='));
  EXPECT_TRUE(sealed && sealed->size() >= crypto_box_MACBYTES);
  // The expectations above do not end the function. Without this return a text shorter than the
  // authentication tag would make the unsigned subtraction below wrap to a huge size.
  if (!ephemeral || !sealed || sealed->size() < crypto_box_MACBYTES) return "";
  // The digest has 32 bytes and the box takes a nonce of 24, so the first 24 bytes of the digest
  // are what counts.
  unsigned char nonce[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(nonce, reinterpret_cast<const unsigned char*>(ephemeral->data()), ephemeral->size());
  std::string message(sealed->size() - crypto_box_MACBYTES, '\0');
  // Opening needs the sender's ephemeral public key and the server's secret key. It also checks
  // the tag, so a wrong key, nonce or changed byte is reported here and not returned as garbage.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(message.data()),
                           reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), nonce,
                           reinterpret_cast<const unsigned char*>(ephemeral->data()),
                           reinterpret_cast<const unsigned char*>(secretKey.data())) != 0) {
    ADD_FAILURE() << "box does not open";
    return "";
  }
  return message;
}

// ---- The file ----

struct AuthFile {
  std::string line1;
  std::string line2;
};

// Two lines, each ended by a line feed, and nothing else.
AuthFile readAuthFile() {
  std::string data = ReadAll(kAuthPath);
  std::size_t first = data.find('\n');
  EXPECT_NE(first, std::string::npos) << data;
  EXPECT_TRUE(data.ends_with('\n'));
  std::size_t second = data.find('\n', first + 1);
  // The second line feed has to be the last byte, which rules out a third line as well as text
  // after the end.
  EXPECT_EQ(second, data.size() - 1) << data;
  if (first == std::string::npos || second == std::string::npos) return {};
  return {data.substr(0, first), data.substr(first + 1, second - first - 1)};
}

// While an object of this class lives, requests to the utils random source fail. The destructor
// puts the previous source back, so the failure cannot leak into the next round or test.
class RandomFailure {
 public:
  RandomFailure()
      : previous_(utils::SetRandomSource([](std::span<unsigned char>) { return errortypes::Foreign("no entropy"); })) {}
  ~RandomFailure() { utils::SetRandomSource(previous_); }

 private:
  utils::RandomSource previous_;
};

class WriteAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before anything is deleted: outside the sandbox the parent is not process 1, the
    // assertion leaves SetUp, and the remove_all below is not reached. A fatal failure here also
    // keeps the test body from running.
    ASSERT_EQ(::getppid(), 1) << "these tests write /tmp/quorin: run them in the sandbox (ctest)";
    constants::Development = false;
    std::filesystem::remove_all(kTemp);
    // The token store is not part of the fixture, so a token left by an earlier test under the
    // same id would otherwise be found again.
    token::Clear("p1");
    p.Id = "p1";
  }

  // Writes the file and expects success at the usual path, mode 0600.
  AuthFile write() {
    auto [path, err] = TestAccess::WriteAuth(p);
    // The streamed text is evaluated only when the comparison fails, so err is not dereferenced on
    // success, when it is null.
    EXPECT_EQ(err, nullptr) << err->Text();
    EXPECT_EQ(path, kAuthPath);
    EXPECT_EQ(ModeOf(kAuthPath), 0600u);
    return readAuthFile();
  }
  // Expects the failure and that the file of an earlier run stays as it was.
  template <class Kind>
  void expectFailureKeepingEarlierFile(const std::string& message) {
    // Puts a known file in place first, so the last check can tell a failure before the file is
    // touched from one that has already truncated or removed it. Callers may use it after a
    // successful write(), as the file is overwritten here.
    std::filesystem::create_directories(kTemp);
    WriteText(kAuthPath, "earlier\nrun\n");
    auto [path, err] = TestAccess::WriteAuth(p);
    ExpectError<Kind>(err, message);
    EXPECT_EQ(path, "");
    EXPECT_EQ(ReadAll(kAuthPath), "earlier\nrun\n");
  }
  // The server's RSA key; one of 2048 bits leaves too little room for a
  // stored token with characters that need escapes.
  void useRsaKey(unsigned bits) {
    // Remembered because rsaJson() picks the private key by this size. A test that sets
    // ServerPublicKey directly must use 2048 bits, the default, if it wants to open the result.
    rsaBits = bits;
    p.ServerPublicKey = rsaPem(bits);
  }
  // The AuthData sealed in line 2 of the RSA scheme.
  std::string rsaJson(const AuthFile& file) {
    EXPECT_THAT(file.line2, ::testing::StartsWith(kRsaPrefix));
    auto sealed = decodeBase64(file.line2.substr(19));
    EXPECT_TRUE(sealed);
    return sealed ? decryptOaep(rsaServerKey(rsaBits), *sealed) : "";
  }
  // The stored token for the profile's keys.
  std::string storeToken(std::int64_t ttl) {
    // Uses the keys the profile holds at this moment, so they have to be set first; a token stored
    // under other keys is not picked up by the write.
    auto [t, err] = token::Update("p1", p.ServerPublicKey, p.ServerBoxPublicKey, ttl);
    EXPECT_EQ(err, nullptr);
    return t.Value;
  }

  Profile p;
  unsigned rsaBits = 2048;
};

// ---- Plain ----

struct PlainCase {
  const char* name;
  std::string username;
  std::string password;
  std::string line1;
  std::string line2;
};

// Found by GoogleTest through the namespace of the type; failures then name the case instead of
// dumping the struct's bytes.
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class PlainScheme : public WriteAuth, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainScheme, WritesTheDecodedCredentials) {
  p.Username = GetParam().username;
  p.Password = GetParam().password;
  AuthFile file = write();
  EXPECT_EQ(file.line1, GetParam().line1);
  EXPECT_EQ(file.line2, GetParam().line2);
}

// Shows when a text counts as Base64: it needs complete padding, and only at its end. "abcd"
// qualifies and becomes the bytes 69 b7 1d, whereas "dXNlcg" without its "==" stays as typed. In
// "dXNlch==" the h differs from g only in bits that belong to no byte, so the result is still
// "user". Backslashes are doubled after the decoding, so both typed and decoded ones are affected.
INSTANTIATE_TEST_SUITE_P(
    Auth, PlainScheme,
    ::testing::Values(PlainCase{"Base64", "dXNlcg==", "cGFzcw==", "user", "pass"},
                      PlainCase{"NotBase64", "us-er", "p@ss word", "us-er", "p@ss word"},
                      PlainCase{"FourLettersAreDecoded", "abcd", "user", "i\xb7\x1d", "\xba\xc7\xab"},
                      PlainCase{"LineBreaksInsideAreSkipped", "dXNl\r\ncg==", "cGFz\ncw==\n", "user", "pass"},
                      PlainCase{"FillBitsNeedNotBeZero", "dXNlch==", "cGFzcx==", "user", "pass"},
                      PlainCase{"PaddingOnlyAtTheEnd", "ab=c", "cw==cw==", "ab=c", "cw==cw=="},
                      PlainCase{"UnpaddedIsText", "dXNlcg", "cGFzcw", "dXNlcg", "cGFzcw"},
                      PlainCase{"BackslashesDoubled", "a\\b", base64("p\\w\\", true), "a\\\\b", "p\\\\w\\\\"},
                      PlainCase{"Empty", "", "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(WriteAuth, ReplacesWhatIsAtThePathWithoutFollowingIt) {
  // SetUp has removed the directory, and the symbolic link below needs it to exist.
  auto [dir, err] = utils::OpenTempDir();
  ASSERT_EQ(err, nullptr);
  WriteText("/tmp/victim", "victim");
  ASSERT_EQ(::symlink("/tmp/victim", kAuthPath), 0);
  p.Username = "user!";
  p.Password = "pass!";
  write();
  EXPECT_EQ(ReadAll("/tmp/victim"), "victim");
  // Lstat looks at the entry itself: the link must have been replaced by a regular file, not
  // merely left unused.
  EXPECT_TRUE(S_ISREG(utils::testing_helpers::Lstat(kAuthPath).st_mode));
}

// ---- RSA ----

TEST_F(WriteAuth, RsaSealsTheAuthDataForTheServerKey) {
  // Set directly instead of through useRsaKey(); rsaBits is 2048 from the start, so rsaJson()
  // still finds the matching key.
  p.ServerPublicKey = "comment before the block\n" + rsaPem(2048);
  p.Username = base64("user", true);
  p.Password = base64("p\\<&>", true);
  std::int64_t before = now();
  AuthFile file = write();
  EXPECT_EQ(file.line1, "user");
  // 19 characters of prefix, then 256 bytes in Base64: 86 groups of three, the last one padded,
  // make 344 characters.
  EXPECT_EQ(file.line2.size(), 19u + 344u);  // a 256-byte modulus
  std::string sealedJson = rsaJson(file);
  EXPECT_THAT(sealedJson, MatchesRegex(R"(\{"token":"","password":"p\\\\\\\\\\u003c\\u0026\\u003e",)"
                                       R"("nonce":"[A-Za-z0-9]{32}","timestamp":[0-9]+\})"));
  auto [authData, parseErr] = json::Parse(sealedJson);
  ASSERT_EQ(parseErr, nullptr);
  EXPECT_GE(authData["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(authData["timestamp"].get<std::int64_t>(), now());
  // Nothing was stored for this profile, so the token field is empty and the write leaves no token
  // on the profile.
  EXPECT_EQ(TestAccess::Token(p), nullptr);
}

TEST_F(WriteAuth, RsaWithOnlyAKeyWritesAnEmptyUserName) {
  useRsaKey(2048);
  AuthFile file = write();
  EXPECT_EQ(file.line1, "");
  EXPECT_THAT(rsaJson(file), ::testing::StartsWith(R"({"token":"","password":"","nonce":")"));
}

TEST_F(WriteAuth, RsaFilesDifferEachTime) {
  useRsaKey(2048);
  std::string first = rsaJson(write());
  std::string second = rsaJson(write());
  // Compares only what stands before the timestamp. Token and password are equal in both, so the
  // nonce must make the difference, and a second that passes between the writes cannot hide a
  // repeated one.
  EXPECT_NE(first.substr(0, first.find("timestamp")), second.substr(0, second.find("timestamp")));
}

TEST_F(WriteAuth, RsaTakesTheStoredTokenOfTheseKeys) {
  // OAEP with SHA-512 takes 130 bytes of the modulus. That leaves 254 bytes with 3072 bits but
  // only 126 with 2048.
  useRsaKey(3072);
  std::string value = storeToken(3600);
  auto [authData, err] = json::Parse(rsaJson(write()));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(authData["token"], value);
  // Compares pointers: the profile has to hold the very object in the store, not a copy with the
  // same value.
  EXPECT_EQ(TestAccess::Token(p), token::Get("p1", p.ServerPublicKey, ""));
}

TEST_F(WriteAuth, TokenOfOtherKeysIsNotUsed) {
  useRsaKey(2048);
  // Same profile id but another key, so a lookup by id alone would wrongly find this token.
  ASSERT_EQ(token::Update("p1", "another key", "", 3600).second, nullptr);
  auto [authData, err] = json::Parse(rsaJson(write()));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(authData["token"], "");
  EXPECT_EQ(TestAccess::Token(p), nullptr);
}

TEST_F(WriteAuth, AgedTokenIsRenewedBeforeUse) {
  useRsaKey(3072);
  std::string old = storeToken(-1);  // always older than its time-to-live
  token::TokenPtr stored = token::Get("p1", p.ServerPublicKey, "");
  // Sets the flag so that the last check means something: the renewal must clear it again for the
  // new value.
  stored->SetValid();
  auto [authData, err] = json::Parse(rsaJson(write()));
  ASSERT_EQ(err, nullptr);
  // Copied after the write, since the renewal changes the stored object in place; the old value
  // was kept apart for the comparison.
  token::Token now = stored->Copy();
  EXPECT_NE(now.Value, old);
  EXPECT_EQ(authData["token"], now.Value);
  EXPECT_FALSE(now.Valid);
}

TEST_F(WriteAuth, RsaPasswordLimitOfA2048BitKey) {
  useRsaKey(2048);
  // The JSON without a password has 92 bytes: 50 of fixed text and names, a nonce of 32 and a
  // timestamp of 10. With 34 characters it fills the 126 bytes a 2048-bit key can seal; the 35th
  // no longer fits. An exclamation mark is neither Base64 nor escaped, so each one counts as one
  // byte.
  p.Password = std::string(34, '!');
  write();
  p.Password = std::string(35, '!');
  expectFailureKeepingEarlierFile<errortypes::WriteError>("profile: Failed to encrypt auth data");
}

struct RsaKeyCase {
  const char* name;
  // A function and not a string, so that the slow key generation happens when a case runs and not
  // when the cases are registered.
  std::string (*key)();
};

void PrintTo(const RsaKeyCase& c, std::ostream* os) { *os << c.name; }

class RsaKeyRefused : public WriteAuth, public ::testing::WithParamInterface<RsaKeyCase> {};

TEST_P(RsaKeyRefused, WritesNothing) {
  p.ServerPublicKey = GetParam().key();
  p.Username = "user";
  expectFailureKeepingEarlierFile<errortypes::ParseError>("profile: Failed to parse public key");
}

std::string derInPem(const std::string& der) {
  // The label always claims an RSA key, whatever the bytes are, so that a refusal can come only
  // from the content.
  return "-----BEGIN RSA PUBLIC KEY-----\n" + base64(der, true) + "\n-----END RSA PUBLIC KEY-----\n";
}

// Blocks that are not whole: cut short by the next block, without an end,
// with an end of another label, or with content that is not Base64.
constexpr const char* kCutShortBlock = "-----BEGIN CERTIFICATE-----\nMIIBCgKCAQEA\n";
// BEGIN and END carry different labels, so this does not count as a whole block.
constexpr const char* kMismatchedBlock = "-----BEGIN KEY-----\nAAAA\n-----END CERT-----\n";
constexpr const char* kUndecodableBlock = "-----BEGIN RSA PUBLIC KEY-----\n!!!!\n-----END RSA PUBLIC KEY-----\n";

INSTANTIATE_TEST_SUITE_P(
    Auth, RsaKeyRefused,
    ::testing::Values(RsaKeyCase{"NoPemBlock", [] { return std::string("MIIBCgKCAQEA not a key"); }},
                      RsaKeyCase{"OnlyBrokenBlocks",
                                 [] {
                                   // The block without an end comes last, so no later line can
                                   // complete it.
                                   return std::string(kMismatchedBlock) + kUndecodableBlock + kCutShortBlock;
                                 }},
                      // The first whole block is the key, whatever follows.
                      RsaKeyCase{"WholeBlockOfOtherBytesFirst", [] { return derInPem("not der") + rsaPem(2048); }},
                      RsaKeyCase{"SubjectPublicKeyInfo", [] { return publicPem(rsaServerKey(2048), "SubjectPublicKeyInfo"); }},
                      RsaKeyCase{"NotDer", [] { return derInPem("not der"); }},
                      RsaKeyCase{"TrailingBytes",
                                 [] {
                                   // Takes the Base64 between the first line and the END line,
                                   // decodes it and wraps it again with two extra bytes, so a
                                   // valid key is followed by leftovers inside the same block.
                                   std::string pem = rsaPem(2048);
                                   auto begin = pem.find('\n') + 1;
                                   auto der = decodeBase64(pem.substr(begin, pem.find("-----END") - begin));
                                   return derInPem(der.value_or("") + "xx");
                                 }}),
    [](const auto& info) { return info.param.name; });

class RsaKeyAfterOtherText : public WriteAuth, public ::testing::WithParamInterface<RsaKeyCase> {};

TEST_P(RsaKeyAfterOtherText, SealsForTheFirstWholeBlock) {
  // Each prefix must be passed over and the good key behind it found. Opening the result with the
  // private key proves that this key was used.
  p.ServerPublicKey = GetParam().key() + rsaPem(2048);
  p.Password = "pw!";
  EXPECT_THAT(rsaJson(write()), ::testing::HasSubstr(R"("password":"pw!")"));
}

INSTANTIATE_TEST_SUITE_P(
    Auth, RsaKeyAfterOtherText,
    ::testing::Values(RsaKeyCase{"Text", [] { return std::string("comment\n-----\n"); }},
                      RsaKeyCase{"EndWithoutBegin", [] { return std::string("-----END RSA PUBLIC KEY-----\n"); }},
                      RsaKeyCase{"BlockCutShort", [] { return std::string(kCutShortBlock); }},
                      RsaKeyCase{"BlockEndedUnderAnotherLabel", [] { return std::string(kMismatchedBlock); }},
                      RsaKeyCase{"UndecodableBlock", [] { return std::string(kUndecodableBlock); }},
                      RsaKeyCase{"SeveralBrokenBlocks",
                                 [] { return std::string(kUndecodableBlock) + kCutShortBlock + kMismatchedBlock; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(WriteAuth, RsaBlockLabelIsNotLookedAt) {
  std::string pem = rsaPem(2048);
  // The rest starts at the line feed, so the new BEGIN line keeps its line end. The END line of 28
  // characters is replaced to match, because differing labels would make the block broken.
  std::string relabelled = "-----BEGIN KEY-----" + pem.substr(pem.find('\n'));
  relabelled.replace(relabelled.find("-----END RSA PUBLIC KEY-----"), 28, "-----END KEY-----");
  p.ServerPublicKey = relabelled;
  p.Password = "pw!";
  EXPECT_THAT(rsaJson(write()), ::testing::HasSubstr(R"("password":"pw!")"));
}

TEST_F(WriteAuth, Rsa1024BitKeySealsNothing) {
  // A modulus of 128 bytes is smaller than the 130 that the OAEP padding alone needs, so not even
  // an empty message fits. The key itself parses, hence a WriteError and not a ParseError.
  p.ServerPublicKey = rsaPem(1024);
  expectFailureKeepingEarlierFile<errortypes::WriteError>("profile: Failed to encrypt auth data");
}

// ---- Box ----

TEST_F(WriteAuth, BoxSealsTokenTimeAndPassword) {
  BoxPair server = boxPair();
  p.ServerBoxPublicKey = base64(server.publicKey, true);
  p.ServerPublicKey = rsaPem(2048);  // box wins whatever the RSA key holds
  p.Username = base64("user", true);
  p.Password = base64("p\\w", true);
  std::int64_t before = now();
  AuthFile file = write();

  // 32 bytes of ephemeral key in Base64 without padding are 43 characters.
  EXPECT_THAT(file.line1, MatchesRegex("[A-Za-z0-9+/]{43}"));
  EXPECT_THAT(ReadAll(kAuthPath), ::testing::Not(::testing::HasSubstr("user")));
  std::string message = openBox(file.line1, file.line2, server.secretKey);
  // The message is a token of 16 characters, a time of 10 digits and then the password, with
  // nothing between them; the offsets 16 and 26 below follow from that.
  ASSERT_GE(message.size(), 16u + 10u);
  // The tag adds 16 bytes, and the division rounds up to the length of unpadded Base64. Here the
  // password has 4 characters after doubling, so the message has 30 bytes, 46 are sealed, and they
  // take 62 characters after the prefix of 3.
  EXPECT_EQ(file.line2.size(), 3 + (4 * (16 + message.size()) + 2) / 3);
  std::int64_t sealedAt = std::stoll(message.substr(16, 10));
  EXPECT_GE(sealedAt, before);
  EXPECT_LE(sealedAt, now());
  EXPECT_EQ(message.substr(26), "p\\\\w");
  // A token is sealed although none is stored; it belongs to this file only and is not kept on the
  // profile.
  EXPECT_EQ(TestAccess::Token(p), nullptr);
}

TEST_F(WriteAuth, BoxFilesDifferEachTime) {
  BoxPair server = boxPair();
  p.ServerBoxPublicKey = base64(server.publicKey, true);
  AuthFile first = write();
  AuthFile second = write();
  EXPECT_NE(first.line1, second.line1);
  // Only the first 16 characters are compared, because the time that follows may differ by itself.
  EXPECT_NE(openBox(first.line1, first.line2, server.secretKey).substr(0, 16),
            openBox(second.line1, second.line2, server.secretKey).substr(0, 16));
}

TEST_F(WriteAuth, BoxTakesTheStoredTokenOrAFreshOne) {
  BoxPair server = boxPair();
  p.ServerBoxPublicKey = base64(server.publicKey, true);
  std::string value = storeToken(3600);
  AuthFile file = write();
  EXPECT_EQ(openBox(file.line1, file.line2, server.secretKey).substr(0, 16), value);
  EXPECT_EQ(TestAccess::Token(p), token::Get("p1", "", p.ServerBoxPublicKey));

  // The token is bound to both keys, so changing the RSA key alone makes the stored one unusable,
  // even though the box scheme does not seal with that key.
  p.ServerPublicKey = "other keys";
  file = write();
  std::string fresh = openBox(file.line1, file.line2, server.secretKey).substr(0, 16);
  EXPECT_EQ(fresh.size(), 16u);
  EXPECT_NE(fresh, value);
  EXPECT_EQ(TestAccess::Token(p), nullptr);
}

TEST_F(WriteAuth, BoxKeyIsCutOrFilledTo32Bytes) {
  BoxPair server = boxPair();
  // 40 bytes in all; the message opens only if the first 32 were used and the rest ignored.
  p.ServerBoxPublicKey = base64(server.publicKey + "12345678", true);
  AuthFile file = write();
  EXPECT_NE(openBox(file.line1, file.line2, server.secretKey), "");

  // A key whose last byte is zero may come without it.
  do {
    // The highest bit of such a public key is zero, so about one key in 128 ends in a zero byte
    // and the loop is short.
    server = boxPair();
  } while (server.publicKey.back() != '\0');
  // The 31 remaining bytes are filled up with the zero that was cut off, which gives the same key
  // again.
  p.ServerBoxPublicKey = base64(server.publicKey.substr(0, 31), true);
  file = write();
  EXPECT_NE(openBox(file.line1, file.line2, server.secretKey), "");
}

TEST_F(WriteAuth, BoxKeyNotBase64) {
  p.ServerBoxPublicKey = "not base64!";
  expectFailureKeepingEarlierFile<errortypes::ParseError>("profile: Failed to decode server box key");
}

TEST_F(WriteAuth, BoxRefusesALowOrderKey) {
  p.ServerBoxPublicKey = base64(std::string(32, '\0'), true);
  expectFailureKeepingEarlierFile<WriteError>("profile: Failed to encrypt auth data");
}

// ---- Random source, token renewal ----

TEST_F(WriteAuth, RandomFailures) {
  struct Case {
    const char* name;
    // Only empty or not matters: it chooses whether the RSA key is put into the profile.
    const char* rsaKey;
    bool boxKey;
    std::int64_t storedTtl;  // 0: nothing stored
    bool readError;          // the ephemeral key, not a random text, failed
  };
  BoxPair server = boxPair();
  std::string pem = rsaPem(2048);
  for (const Case& c : {
           Case{"RsaNonce", "rsa", false, 0, false},
           Case{"BoxFreshToken", "", true, 0, false},
           Case{"BoxRenewal", "", true, -1, false},
           Case{"BoxEphemeralKey", "", true, 3600, true},
       }) {
    SCOPED_TRACE(c.name);
    // Each round needs an empty directory and no stored token. Both server keys are set again
    // below, so nothing of the previous case remains in them.
    SetUp();
    p.ServerPublicKey = *c.rsaKey ? pem : "";
    p.ServerBoxPublicKey = c.boxKey ? base64(server.publicKey, true) : "";
    // Must come before the failing source is installed, since storing a token is expected to
    // succeed here.
    if (c.storedTtl) storeToken(c.storedTtl);
    RandomFailure failing;
    // With a usable stored token no random text is needed, so the first thing to fail is the
    // ephemeral key, and its error is of another kind.
    if (c.readError) {
      expectFailureKeepingEarlierFile<errortypes::ReadError>("profile: Failed to generate nacl key");
    } else {
      expectFailureKeepingEarlierFile<errortypes::UnknownError>("utils: Random read error");
    }
  }
}

// ---- Directory and file ----

TEST_F(WriteAuth, DirectoryThatCannotBePrepared) {
  // Covers /tmp with an empty read-only file system. Creating the directory then fails for root as
  // well, which permission bits alone would not achieve.
  ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0) << std::strerror(errno);
  p.Username = "user";
  p.Password = "pass";
  auto [path, err] = TestAccess::WriteAuth(p);
  ExpectError<utils::IoError>(err, "utils: Failed to create temp directory");
  EXPECT_EQ(path, "");
}

TEST_F(WriteAuth, EntryThatCannotBeReplaced) {
  // A directory that is not empty can be neither unlinked nor replaced by renaming a file over it.
  std::filesystem::create_directories(std::string(kAuthPath) + "/inside");
  p.Username = "user";
  auto [path, err] = TestAccess::WriteAuth(p);
  ExpectError<WriteError>(err, "profile: Failed to write profile auth");
  // Unlike failures while the content is prepared, a failure at the file itself still returns the
  // path.
  EXPECT_EQ(path, kAuthPath);
}

TEST_F(WriteAuth, FailedWriteLeavesNoPartialFile) {
  // The directory is made before the limit is lowered, so only the writing of the file can fail.
  ASSERT_EQ(utils::OpenTempDir().second, nullptr);
  p.Username = "user";
  p.Password = "a longer password";
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // "user" decodes to 3 bytes, so the content has 22: 3 and 17 characters and two line feeds. Four
  // of them fit under the limit, which leaves a partial file to be removed. With SIGXFSZ ignored
  // the write fails with an error instead of ending the process; only the soft limit changes, so
  // it can be raised again.
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto [path, err] = TestAccess::WriteAuth(p);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ExpectError<WriteError>(err, "profile: Failed to write profile auth");
  EXPECT_EQ(path, kAuthPath);
  // symlink_status does not follow links, so even a dangling one at the path would count as left
  // over.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kAuthPath)));
}

TEST_F(WriteAuth, SecretsNeverReachTheLog) {
  auto recorder = testing_helpers::LogRecorder::Install();
  BoxPair server = boxPair();
  p.Username = base64("the-user", true);
  p.Password = base64("the-password", true);
  p.ServerBoxPublicKey = base64(server.publicKey, true);
  // An aged token makes the following write go through the renewal too, so its log lines are
  // covered.
  storeToken(-1);
  write();
  p.ServerBoxPublicKey = "";
  useRsaKey(2048);
  // 92 bytes and 60 more exceed the 126 that fit, so this write takes the failing path, where an
  // error text might quote its input.
  p.Password = std::string(60, '!');
  ASSERT_NE(TestAccess::WriteAuth(p).second, nullptr);
  for (const auto& seen : recorder->Entries()) {
    std::string all = seen.message;
    // Fields are searched together with the message, since a secret could be logged in either.
    for (const auto& [key, value] : seen.fields) all += value;
    EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("the-password")));
    EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("!!!!")));
  }
}

}  // namespace
}  // namespace quorin::profile
