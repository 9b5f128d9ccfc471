/*
 * Saves and loads sealed profile records on the real paths under /var/lib, inside a sandbox. The
 * fixture removes the key file before its cases, so a case lets its first save make a key or
 * plants one with writeKey(). Success is judged by comparing whole records; failure by the
 * message, by a record preset to named("keep") that must come back unchanged, and by the files
 * left on disk. Some cases step in below the code with a killed child process, a failing random
 * source or parallel threads. The last case calls encrypt() and decrypt() without files.
 */
#include "service/handlers/imported.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <tuple>
#include <vector>

#include "service/constants/constants.h"
#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::handlers {
namespace {

namespace fs = std::filesystem;
using utils::testing_helpers::Lstat;
using utils::testing_helpers::ModeOf;
using utils::testing_helpers::ReadAll;
using utils::testing_helpers::WriteText;

// decrypt() gives this same text for a tag that does not verify and for data with room for a nonce
// but not for a tag.
constexpr const char* kAuthFailed = "cipher: message authentication failed";

// Sets each of the 18 stored fields to something other than its default, so a field lost in
// encoding or decoding breaks the comparison.
profileData fullRecord() {
  profileData d;
  d.Id = "ab12";
  d.Mode = "ovpn";
  d.OrgId = "org1";
  d.UserId = "usr1";
  d.ServerId = "srv1";
  d.SyncToken = "tok";
  d.SyncSecret = "sec";
  d.SplitTunnel = true;
  d.ConfPath = "/Users/a/ab12.ovpn";
  d.Data = "client\nremote vpn.example.com 1194\n";
  d.Username = "alice";
  d.Password = "p<&>ss \"q\"";
  d.ServerPublicKey = "-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----";
  d.ServerBoxPublicKey = "Ym94";
  // Negative, so that a lost sign would show.
  d.TokenTtl = -7;
  d.Reconnect = true;
  d.Timeout = true;
  d.Autostart = true;
  return d;
}

// A small record told apart by its id. Tests also use it as the preset value that a failed load
// must leave alone.
profileData named(const std::string& id) {
  profileData d;
  d.Id = id;
  d.Autostart = true;
  return d;
}

// A null error becomes "no error", so results can be compared as text. The cause beneath a wrapped
// error is looked for in Text() instead.
std::string messageOf(const Err& err) { return err ? errortypes::MessageOf(err) : "no error"; }

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, and callers compare the names by position.
  std::sort(names.begin(), names.end());
  return names;
}

// What a check must not change about a path: its kind, owner, mode and
// content (or link target).
struct Snapshot {
  // The whole st_mode with its file type bits, so a file replaced by a link or FIFO of equal
  // permissions still differs.
  mode_t mode;
  uid_t uid;
  std::string content;
  bool operator==(const Snapshot&) const = default;
};

// Looks at the path itself and not at a link's target. A FIFO gets empty content, because opening
// one to read would block without a writer.
Snapshot snapshot(const std::string& path) {
  struct stat st = Lstat(path);
  std::string content = S_ISLNK(st.st_mode)   ? fs::read_symlink(path).string()
                        : S_ISREG(st.st_mode) ? ReadAll(path)
                                              : "";
  return {st.st_mode, st.st_uid, content};
}

// These tests write /var/lib; ctest runs each case in its own sandbox.
class ImportedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parent with pid 1 is taken as the sign of the sandbox. The assertion returns from here
    // before anything under /var/lib is removed.
    ASSERT_EQ(::getppid(), 1) << "these tests write /var/lib: run them in the sandbox (ctest)";
    ::umask(022);
    dir_ = utils::GetPrflTempFilesPath();
    // replaceFile() puts its temporary files in this parent directory, which is why
    // expectNoLeftovers() looks here.
    profilesDir_ = fs::path(dir_).parent_path();
    // Each case starts without a key; removing a missing file is no error.
    fs::remove(importKeyPath());
  }

  std::string file(const std::string& id) const { return dir_ + "/" + id; }
  // Never makes a key, so a save or writeKey() has to come first.
  std::string key() const {
    auto [k, err] = importKey(false);
    EXPECT_EQ(err, nullptr) << messageOf(err);
    return k;
  }
  // The mode is set after writing because a file created under the 022 mask would be refused by
  // the key check.
  void writeKey(const std::string& k) const {
    WriteText(importKeyPath(), k);
    ::chmod(importKeyPath().c_str(), 0600);
  }
  // The profile directory holds nothing but the temp directory.
  void expectNoLeftovers() const { EXPECT_THAT(entriesOf(profilesDir_), ::testing::ElementsAre("temp")); }

  // The directory the profile files are saved in.
  std::string dir_;
  // The parent of dir_, where a save's unfinished file lies until the rename.
  std::string profilesDir_;
};

TEST_F(ImportedTest, SavedRecordLoadsBackEqual) {
  profileData saved = fullRecord();
  ASSERT_EQ(saveImportedProfile(file("ab12"), saved), nullptr);
  profileData loaded;
  ASSERT_EQ(loadImportedProfile(file("ab12"), loaded), nullptr);
  EXPECT_EQ(loaded, saved);
  // Checks the mode of the file that replaced the target, which writeTemp() sets before the
  // rename.
  EXPECT_EQ(ModeOf(file("ab12")), 0600u);
  expectNoLeftovers();
}

// Pins the stored format byte for byte, including key order, tabs and escapes, since files already
// on disk depend on it.
TEST_F(ImportedTest, FileIsNonceCiphertextAndTagOfTabIndentedJson) {
  profileData d;
  d.Id = "ab12";
  d.Password = "a<b>&c";
  d.TokenTtl = 60;
  d.Autostart = true;
  ASSERT_EQ(saveImportedProfile(file("ab12"), d), nullptr);
  const std::string expected =
      "{\n"
      "\t\"id\": \"ab12\",\n"
      "\t\"mode\": \"\",\n"
      "\t\"org_id\": \"\",\n"
      "\t\"user_id\": \"\",\n"
      "\t\"server_id\": \"\",\n"
      "\t\"sync_token\": \"\",\n"
      "\t\"sync_secret\": \"\",\n"
      "\t\"split_tunnel\": false,\n"
      "\t\"conf_path\": \"\",\n"
      "\t\"data\": \"\",\n"
      "\t\"username\": \"\",\n"
      "\t\"password\": \"a\\u003cb\\u003e\\u0026c\",\n"
      "\t\"server_public_key\": \"\",\n"
      "\t\"server_box_public_key\": \"\",\n"
      "\t\"token_ttl\": 60,\n"
      "\t\"reconnect\": false,\n"
      "\t\"timeout\": false,\n"
      "\t\"autostart\": true\n"
      "}";
  std::string bytes = ReadAll(file("ab12"));
  // GCM ciphertext is as long as its plaintext, so the file adds only 12 bytes of nonce and 16 of
  // tag.
  EXPECT_EQ(bytes.size(), expected.size() + 28);
  auto [plain, err] = decrypt(bytes, key());
  ASSERT_EQ(err, nullptr) << messageOf(err);
  EXPECT_EQ(plain, expected);
}

// Under one key, GCM must not use a nonce twice: a repeat reveals how the plaintexts differ and
// weakens the tag. Saving the same record twice therefore has to give different files.
TEST_F(ImportedTest, EverySaveHasANewNonce) {
  ASSERT_EQ(saveImportedProfile(file("a"), named("a")), nullptr);
  std::string first = ReadAll(file("a"));
  ASSERT_EQ(saveImportedProfile(file("a"), named("a")), nullptr);
  std::string second = ReadAll(file("a"));
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  profileData loaded;
  ASSERT_EQ(loadImportedProfile(file("a"), loaded), nullptr);
  EXPECT_EQ(loaded, named("a"));
}

TEST_F(ImportedTest, KeyIsMadeOnFirstSaveWithMode0600AndThenKept) {
  profileData untouched = named("keep");
  // The profile file is read before the key is asked for, so this load fails on the missing file.
  EXPECT_THAT(messageOf(loadImportedProfile(file("none"), untouched)), ::testing::Ne("no error"));
  // This file can be read, so the load gets as far as the missing key, which it reports without
  // making one.
  WriteText(file("x"), std::string(40, 'x'));
  EXPECT_THAT(messageOf(loadImportedProfile(file("x"), untouched)),
              ::testing::HasSubstr("Failed to read imported profile key file"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(importKeyPath())));  // a load makes no key
  EXPECT_EQ(untouched, named("keep"));

  ::umask(0277);  // the mode must not depend on the mask
  // Under this mask a file created with 0600 comes out as 0400; only the fchmod() in writeTemp()
  // brings the owner's write bit back.
  ASSERT_EQ(saveImportedProfile(file("a"), named("a")), nullptr);
  ::umask(022);
  struct stat st = Lstat(importKeyPath());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(ModeOf(file("a")), 0600u);
  EXPECT_EQ(importKeyPath(), "/var/lib/quorin-client/import.key");
  // The exact list also shows that the temporary name the key was linked from is gone.
  EXPECT_THAT(entriesOf("/var/lib/quorin-client"), ::testing::ElementsAre("import.key", "profiles"));

  std::string made = ReadAll(importKeyPath());
  // A second save must read the existing key; a new one would make the first file unreadable.
  ASSERT_EQ(saveImportedProfile(file("b"), named("b")), nullptr);
  EXPECT_EQ(ReadAll(importKeyPath()), made);
}

TEST_F(ImportedTest, FilesOfAnEarlierInstallationLoadWithItsKey) {
  const std::string earlier(32, '\x5a');
  writeKey(earlier);
  // Handwritten JSON with two of the keys; the fields it lacks keep their defaults, which is why
  // the result equals named("old").
  auto [sealed, err] = encrypt("{\"id\": \"old\", \"autostart\": true}", earlier);
  ASSERT_EQ(err, nullptr);
  WriteText(file("old"), sealed);
  profileData loaded;
  ASSERT_EQ(loadImportedProfile(file("old"), loaded), nullptr);
  EXPECT_EQ(loaded, named("old"));

  // Sealed under another key, so the file is well formed and fails only at its tag.
  auto [other, otherErr] = encrypt("{\"id\": \"other\"}", std::string(32, '\x01'));
  ASSERT_EQ(otherErr, nullptr);
  WriteText(file("other"), other);
  EXPECT_EQ(messageOf(loadImportedProfile(file("other"), loaded)), kAuthFailed);
}

TEST_F(ImportedTest, AnyFlippedBitFailsAuthenticationAndYieldsNothing) {
  ASSERT_EQ(saveImportedProfile(file("ab12"), fullRecord()), nullptr);
  const std::string good = ReadAll(file("ab12"));
  const std::string k = key();
  // Flips one bit in each byte of the nonce, the ciphertext and the tag, moving through the bit
  // positions: byte 10 gets bit 2, a change by 4.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    auto [plain, err] = decrypt(bad, k);
    EXPECT_EQ(messageOf(err), kAuthFailed) << "byte " << i;
    // GCM yields plaintext before the tag is checked, so decrypt() has to drop it on failure.
    EXPECT_EQ(plain, "") << "byte " << i;
  }
  // The file itself, altered in the nonce, the body and the tag.
  for (std::size_t i :
       {std::size_t{0}, std::size_t{11}, std::size_t{12}, good.size() / 2, good.size() - 17, good.size() - 1}) {
    // Bytes 0 and 11 are the ends of the nonce, 12 and size - 17 the ends of the ciphertext, and
    // size - 1 the last byte of the tag.
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x80);
    WriteText(file("ab12"), bad);
    profileData untouched = named("keep");
    EXPECT_EQ(messageOf(loadImportedProfile(file("ab12"), untouched)), kAuthFailed) << "byte " << i;
    EXPECT_EQ(untouched, named("keep"));
  }
}

TEST_F(ImportedTest, ShortFilesFailBeforeAnyDecoding) {
  // Without a key the loads below would stop at the key error and never reach the length checks.
  ASSERT_EQ(saveImportedProfile(file("seed"), named("seed")), nullptr);  // makes the key
  const struct {
    std::size_t size;
    const char* message;
  } cases[] = {{0, "ciphertext too short"}, {11, "ciphertext too short"}, {12, kAuthFailed}, {27, kAuthFailed}};
  // The sizes lie on both sides of the limits: 11 bytes is one short of a nonce, 12 holds just the
  // nonce, and 27 is one short of nonce and tag together.
  for (const auto& c : cases) {
    WriteText(file("short"), std::string(c.size, '\x07'));
    profileData untouched = named("keep");
    EXPECT_EQ(messageOf(loadImportedProfile(file("short"), untouched)), c.message) << c.size << " bytes";
    EXPECT_EQ(untouched, named("keep"));
    auto [plain, err] = decrypt(std::string(c.size, '\x07'), key());
    EXPECT_EQ(messageOf(err), c.message) << c.size << " bytes";
    EXPECT_EQ(plain, "");
  }
  // An empty plaintext gives the shortest file that can open, 12 + 0 + 16 = 28 bytes.
  auto [sealedEmpty, err] = encrypt("", key());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(sealedEmpty.size(), 28u);
  EXPECT_EQ(decrypt(sealedEmpty, key()), std::make_pair(std::string(), Err()));
}

TEST_F(ImportedTest, PlaintextIsReadAsItsFirstObject) {
  writeKey(std::string(32, 'k'));
  // Each plaintext is sealed correctly, so the outcome depends on the decoder alone. A second
  // object after the first and an unknown key are ignored; text that is no JSON, a string where a
  // number belongs and an array at the top are errors.
  const struct {
    const char* plaintext;
    bool ok;
    profileData want;
  } cases[] = {
      {"{\"id\": \"first\", \"autostart\": true} {\"id\": \"second\"}", true, named("first")},
      {"{\"id\": \"x\", \"unknown\": [1, 2]}", true,
       [] {
         // Only the id is in the plaintext, so autostart keeps the value it had before the load.
         profileData d = named("keep");
         d.Id = "x";
         return d;
       }()},
      {"not json", false, named("keep")},
      {"{\"token_ttl\": \"60\"}", false, named("keep")},
      {"[1]", false, named("keep")},
  };
  for (const auto& c : cases) {
    auto [sealed, err] = encrypt(c.plaintext, std::string(32, 'k'));
    ASSERT_EQ(err, nullptr);
    WriteText(file("p"), sealed);
    profileData loaded = named("keep");
    Err loadErr = loadImportedProfile(file("p"), loaded);
    EXPECT_EQ(loadErr == nullptr, c.ok) << c.plaintext << ": " << messageOf(loadErr);
    if (c.ok) {
      EXPECT_EQ(loaded, c.want) << c.plaintext;
    } else {
      // Decoder errors never quote the plaintext, which holds secrets.
      EXPECT_THAT(loadErr->Text(), ::testing::Not(::testing::HasSubstr("60"))) << c.plaintext;
    }
  }
}

// Each case spoils a valid key file in one way and expects both save and load to refuse it. A save
// must not put a new key there, since profiles sealed under the old key could then no longer be
// opened.
TEST_F(ImportedTest, KeyFileOfAnyOtherShapeIsAnErrorAndStaysAsItIs) {
  const std::string path = importKeyPath();
  const std::string good(32, 'g');
  const struct {
    const char* name;
    // Runs with a valid key file already at the path and changes or replaces it.
    std::function<void()> make;
    // The cause that has to stand on a line of its own in the error's full text.
    const char* why;
  } cases[] = {
      {"mode 0644", [&] { ::chmod(path.c_str(), 0644); }, "mode 0644"},
      {"mode 0400", [&] { ::chmod(path.c_str(), 0400); }, "mode 0400"},
      {"other owner", [&] { ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0); }, "owned by uid 1000"},
      {"31 bytes", [&] { ::truncate(path.c_str(), 31); }, "31 bytes"},
      {"33 bytes", [&] { WriteText(path, good + "x"); }, "33 bytes"},
      {"empty", [&] { ::truncate(path.c_str(), 0); }, "0 bytes"},
      {"symlink to a good key",
       [&] {
         // The target would pass every check itself, so the refusal comes from the link alone.
         WriteText("/var/lib/quorin-client/real.key", good);
         ::chmod("/var/lib/quorin-client/real.key", 0600);
         fs::remove(path);
         fs::create_symlink("/var/lib/quorin-client/real.key", path);
       },
       "a symbolic link"},
      {"dangling symlink",
       [&] {
         // Opening with O_NOFOLLOW reports a link even if its target is missing, so a save does
         // not mistake this for an absent key and make one.
         fs::remove(path);
         fs::create_symlink("/nowhere/import.key", path);
       },
       "a symbolic link"},
      {"fifo",
       [&] {
         // Opened without O_NONBLOCK, a FIFO with no writer would hang the load here.
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a link or a FIFO, and writing the new key would go through the
    // one or block on the other.
    fs::remove(path);
    writeKey(good);
    // Saved while the key is still good, to have a profile that the refused save must leave alone.
    ASSERT_EQ(saveImportedProfile(file("a"), named("a")), nullptr);
    const std::string before = ReadAll(file("a"));
    c.make();
    const Snapshot keyBefore = snapshot(path);

    Err saveErr = saveImportedProfile(file("a"), named("changed"));
    profileData untouched = named("keep");
    Err loadErr = loadImportedProfile(file("a"), untouched);
    for (const Err& err : {saveErr, loadErr}) {
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(messageOf(err), ::testing::HasSubstr("is not a root-owned regular file of mode 0600"));
      // The line feeds around the cause keep "0 bytes" from matching the end of a longer number.
      EXPECT_THAT(err->Text(), ::testing::HasSubstr("\n" + std::string(c.why) + "\n"));
    }
    EXPECT_EQ(untouched, named("keep"));
    EXPECT_EQ(snapshot(path), keyBefore);
    EXPECT_EQ(ReadAll(file("a")), before);
  }
}

// Kills the calling process at its first rename, as a crash there would.
void dieAtRename() {
#if defined(__x86_64__)
  // The first check allows system calls of other architectures, whose numbers mean something else.
  // Jump offsets count the instructions to skip: SYS_rename skips 3, SYS_renameat 2 and
  // SYS_renameat2 1, all landing on the final kill. An instruction added in between changes these
  // offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set. If either
  // call fails the child exits with 3, which the parent sees as an exit and not as a signal.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(3);
  }
#endif
}

TEST_F(ImportedTest, ACrashBeforeTheRenameLeavesTheSavedProfile) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the crash is staged with an x86-64 seccomp filter";
#endif
  ASSERT_EQ(saveImportedProfile(file("ab12"), fullRecord()), nullptr);
  // The filter cannot be removed once installed, so only a child process takes it on.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dieAtRename();
    // Saves a different record, so a replacement that did happen would show in the later
    // comparison. The exit below is reached only if no rename killed the child.
    std::ignore = saveImportedProfile(file("ab12"), named("ab12"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  // A seccomp kill is reported as SIGSYS, which tells the staged crash from any other.
  EXPECT_EQ(WTERMSIG(status), SIGSYS);

  profileData loaded;
  ASSERT_EQ(loadImportedProfile(file("ab12"), loaded), nullptr);
  EXPECT_EQ(loaded, fullRecord());
  EXPECT_THAT(entriesOf(dir_), ::testing::ElementsAre("ab12"));
  // The written, synced new file is left where neither the store nor the
  // autostart listing takes it for a profile.
  std::vector<std::string> left = entriesOf(profilesDir_);
  // The directory "temp" and the abandoned file; a dot sorts before letters, so the file comes
  // first.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_THAT(left[0], ::testing::StartsWith(".import-"));
  EXPECT_EQ(ModeOf(profilesDir_ + "/" + left[0]), 0600u);
}

TEST_F(ImportedTest, AFailedSaveLeavesTheSavedProfile) {
  ASSERT_EQ(saveImportedProfile(file("ab12"), fullRecord()), nullptr);
  const std::string before = ReadAll(file("ab12"));

  // The key exists by now, so the random source is first needed for the nonce, and the save fails
  // before it writes any file.
  auto previous = utils::SetRandomSource([](std::span<unsigned char>) { return errortypes::Foreign("no entropy"); });
  EXPECT_EQ(messageOf(saveImportedProfile(file("ab12"), named("ab12"))), "utils: Random read error");
  // Put back at once, because the next save needs a nonce.
  utils::SetRandomSource(previous);
  EXPECT_EQ(ReadAll(file("ab12")), before);

  // A file cannot be renamed over a directory, so this save fails at its last step, after the
  // temporary file was written, and has to remove that file.
  fs::create_directories(file("dir") + "/inside");
  EXPECT_NE(saveImportedProfile(file("dir"), named("dir")), nullptr);
  EXPECT_TRUE(fs::is_directory(file("dir") + "/inside"));
  expectNoLeftovers();
}

TEST_F(ImportedTest, ConcurrentSavesAndLoadsSeeOnlyWholeFiles) {
  ASSERT_EQ(saveImportedProfile(file("p"), named("p0")), nullptr);
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([this, w] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(saveImportedProfile(file("p"), named("p" + std::to_string(w))), nullptr);
        profileData loaded;
        EXPECT_EQ(loadImportedProfile(file("p"), loaded), nullptr);
        // Another worker may save between this worker's save and load, so any of the four ids is
        // right; a mixed or partial file would fail to load.
        EXPECT_THAT(loaded.Id, ::testing::MatchesRegex("p[0-3]"));
      }
    });
  }
  // Destroying a jthread joins it, so all 4 * 25 saves are done before the directory is checked.
  workers.clear();
  expectNoLeftovers();
}

// Saves in development mode, then prints where the key went.
TEST(Helper, DevelopmentSave) {
  // Skipped in a normal run; the development mode case below starts it in a process of its own,
  // where setting the global flag affects no other test.
  if (!utils::testing_helpers::InHelperMode("imported")) GTEST_SKIP() << "helper process only";
  constants::Development = true;
  Err err = saveImportedProfile(utils::GetPrflTempFilesPath() + "/dev1", named("dev1"));
  // Each marker begins on a new line so that the parent can find it among the test framework's own
  // output.
  std::cout << "\n@key=" << importKeyPath() << "\n@save=" << messageOf(err) << "\n" << std::flush;
}

TEST_F(ImportedTest, DevelopmentModeKeepsTheKeyInTheDevelopmentDirectory) {
  utils::testing_helpers::ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  // The helper is started through this link, and the test expects its development directory beside
  // the link's bin directory in the scratch space.
  ASSERT_EQ(::symlink(utils::testing_helpers::SelfExecutable().c_str(), dir.Join("bin/linked").c_str()), 0);
  command::Cmd helper =
      utils::testing_helpers::StartHelper(dir.Join("bin/linked"), "Helper.DevelopmentSave", "imported");
  // Read to the end before waiting, since a child blocked on a full pipe would never exit.
  std::string out = utils::testing_helpers::ReadToEnd(helper.StdoutPipe().Get());
  EXPECT_TRUE(helper.Process()->Wait().Success()) << out;

  EXPECT_THAT(out, ::testing::HasSubstr("\n@key=" + dir.Join("dev/import.key") + "\n@save=no error\n"));
  EXPECT_EQ(ModeOf(dir.Join("dev/import.key")), 0600u);
  // This process is not in development mode, so the path asked for here is the production one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(importKeyPath())));
  EXPECT_TRUE(fs::exists(file("dev1")));  // the profile files stay where they are in production
}

TEST(Crypto, KeysOfTheThreeAesSizesOnly) {
  for (std::size_t size : {16, 24, 32}) {
    std::string key(size, 'k');
    auto [sealed, err] = encrypt("text", key);
    ASSERT_EQ(err, nullptr) << size;
    EXPECT_EQ(decrypt(sealed, key).first, "text") << size;
  }
  // The empty key and the sizes just beside 32 are refused rather than cut or padded.
  for (std::size_t size : {0, 31, 33}) {
    EXPECT_EQ(messageOf(encrypt("text", std::string(size, 'k')).second),
              "aes: invalid key size " + std::to_string(size));
    // The 40 bytes are long enough for nonce and tag, so the key size is the only thing to
    // complain about.
    EXPECT_EQ(messageOf(decrypt(std::string(40, 'x'), std::string(size, 'k')).second),
              "aes: invalid key size " + std::to_string(size));
  }
}

}  // namespace
}  // namespace quorin::handlers
