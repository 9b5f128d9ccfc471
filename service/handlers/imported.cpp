#include "service/handlers/imported.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "lib/json/bind.h"
#include "service/command/command.h"
#include "service/constants/constants.h"
#include "service/utils/utils.h"

namespace quorin::handlers {

using errortypes::Errno;
using errortypes::Foreign;
using errortypes::ReadError;
using errortypes::Wrapf;
using errortypes::WriteError;

// Never destroyed: a detached task may still save while the process exits.
std::mutex& lock = *new std::mutex;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr mode_t kSecretMode = 0600;
constexpr const char* kKeyName = "import.key";

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string parentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Makes a rename or link durable; the entry is in place either way.
void syncDir(const std::string& dir) {
  command::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.Get());
}

// A new 0600 file from pattern (ending in XXXXXX) holding data, synced and
// closed; pattern becomes its name. On failure no file is left.
Err writeTemp(std::string& pattern, std::string_view data) {
  command::Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return Errno();
  Err err = command::WriteAll(fd.Get(), data);
  if (!err && (::fchmod(fd.Get(), kSecretMode) != 0 || ::fsync(fd.Get()) != 0)) err = Errno();
  if (!err && ::close(fd.Release()) != 0) err = Errno();
  if (err) ::unlink(pattern.c_str());
  return err;
}

// ---- The imported profile key ----

Err badKeyFile(const std::string& path, std::string why) {
  return Wrapf<ReadError>(Foreign(std::move(why)),
                          "handler: Imported profile key file '%s' is not a root-owned regular file of mode 0600 "
                          "holding 32 bytes",
                          path);
}

Err checkKeyFile(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode)) return badKeyFile(path, "not a regular file");
  if (st.st_uid != 0) return badKeyFile(path, fmt::format("owned by uid {}", st.st_uid));
  if ((st.st_mode & 07777) != kSecretMode) return badKeyFile(path, fmt::format("mode {:04o}", st.st_mode & 07777));
  if (st.st_size != static_cast<off_t>(kKeySize)) return badKeyFile(path, fmt::format("{} bytes", st.st_size));
  return nullptr;
}

Err keyReadError(const std::string& path, Err cause) {
  return Wrapf<ReadError>(std::move(cause), "handler: Failed to read imported profile key file '%s'", path);
}

// The key in the file at path; an empty key and no error when there is no
// file. A link is never followed, a FIFO never waited on.
std::pair<std::string, Err> readKeyFile(const std::string& path) {
  command::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return {"", nullptr};
  if (!fd && errno == ELOOP) return {"", badKeyFile(path, "a symbolic link")};
  if (!fd) return {"", keyReadError(path, Errno())};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {"", keyReadError(path, Errno())};
  if (Err err = checkKeyFile(st, path)) return {"", err};
  // One byte of room shows a file that grew after the check.
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.Get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", keyReadError(path, Errno())};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) return {"", badKeyFile(path, fmt::format("{} bytes read", got))};
  key.resize(kKeySize);
  return {key, nullptr};
}

// Puts a new random key at path unless a file is there already: linking a
// whole, synced file into place never replaces one and never shows a part.
Err createKeyFile(const std::string& path) {
  auto [key, err] = utils::RandBytes(kKeySize);
  if (err) return err;
  std::string dir = parentOf(path);
  std::string temp = dir + "/." + kKeyName + "-XXXXXX";
  err = writeTemp(temp, key);
  if (!err && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = Errno();
  ::unlink(temp.c_str());
  if (err) return Wrapf<WriteError>(err, "handler: Failed to create imported profile key file '%s'", path);
  syncDir(dir);
  return nullptr;
}

// ---- AES-GCM ----

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* gcmFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

Err keySizeError(std::size_t size) { return Foreign(fmt::format("aes: invalid key size {}", size)); }

Err cipherError(const char* what) {
  ERR_clear_error();
  return Foreign(fmt::format("aes-gcm: {} failed", what));
}

Err authError() {
  ERR_clear_error();
  return Foreign("cipher: message authentication failed");
}

// ---- Files ----

// Written one directory up, beside the profile store: the autostart pass
// lists the target's directory and must never take a part-made file for a
// profile, and a name not ending in ".conf" is never taken for a system
// profile.
Err replaceFile(const std::string& path, std::string_view data) {
  std::string dir = parentOf(path);
  std::string temp = utils::CleanPath(dir + "/..") + "/.import-XXXXXX";
  if (Err err = writeTemp(temp, data)) return err;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Err err = Errno();
    ::unlink(temp.c_str());
    return err;
  }
  syncDir(dir);
  return nullptr;
}

}  // namespace

Err openImportedProfile(std::string_view data, std::string_view key, profileData& value) {
  auto [plain, err] = decrypt(data, key);
  if (err) return err;
  auto [doc, readErr] = json::ParseFirst(plain);
  if (!readErr) readErr = bindProfileData(doc, value);
  return readErr ? Foreign(readErr->Text()) : nullptr;
}

std::string importKeyPath() {
  if (!constants::Development) return std::string("/var/lib/quorin-client/") + kKeyName;
  // The API key lies in the development directory, which this makes.
  return parentOf(utils::GetAuthPath()) + "/" + kKeyName;
}

std::pair<std::string, Err> importKey(bool createMissing) {
  std::string path = importKeyPath();
  auto [key, err] = readKeyFile(path);
  if (err || !key.empty()) return {key, err};
  if (!createMissing) return {"", keyReadError(path, Errno(ENOENT))};
  if (Err made = createKeyFile(path)) return {"", made};
  std::tie(key, err) = readKeyFile(path);
  if (!err && key.empty()) err = keyReadError(path, Errno(ENOENT));
  return {key, err};
}

std::pair<std::string, Err> encrypt(std::string_view plaintext, std::string_view key) {
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) return {"", keySizeError(key.size())};
  if (plaintext.size() > INT_MAX - kTagSize) return {"", cipherError("encryption")};
  auto [nonce, err] = utils::RandBytes(kNonceSize);
  if (err) return {"", err};

  std::string out = nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  unsigned char* body = bytes(out) + kNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, bytes(key), bytes(nonce), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1) {
    return {"", cipherError("encryption")};
  }
  return {out, nullptr};
}

std::pair<std::string, Err> decrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) return {"", keySizeError(key.size())};
  if (data.size() < kNonceSize) return {"", errortypes::New<errortypes::StackError>("ciphertext too short")};
  // Room for a nonce but not for a tag: nothing can verify.
  if (data.size() < kNonceSize + kTagSize) return {"", authError()};
  if (data.size() > INT_MAX) return {"", authError()};

  std::string_view nonce = data.substr(0, kNonceSize);
  std::string_view sealed = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));
  std::string plain(sealed.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, bytes(key), bytes(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &n, bytes(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return {"", cipherError("decryption")};
  }
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + n, &n) != 1) return {"", authError()};
  return {plain, nullptr};
}

Err saveImportedProfile(const std::string& path, const profileData& value) {
  std::lock_guard hold(lock);
  auto [key, err] = importKey(true);
  if (err) return err;
  auto [sealed, sealErr] = encrypt(json::MarshalIndent(encodeProfileData(value), '\t', 1), key);
  if (sealErr) return sealErr;
  return replaceFile(path, sealed);
}

Err loadImportedProfile(const std::string& path, profileData& value) {
  std::lock_guard hold(lock);
  auto [data, rc] = utils::ReadFile(path);
  if (rc) return Errno(rc);
  auto [key, err] = importKey(false);
  if (err) return err;
  return openImportedProfile(data, key, value);
}

}  // namespace quorin::handlers
