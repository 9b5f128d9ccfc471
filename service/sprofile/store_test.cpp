/*
 * Exercises the profile store against real files in the profiles directory. Tests plant or commit
 * records, drive the cache through reload, activation and removal, and then compare file bytes,
 * modes, directory names and cached records. The cache is process-wide state, and two ways of
 * looking at it matter here: Get shows it as it stands, while GetAll and GetAllClient first reload
 * it when a commit or removal has made it stale. Many tests rely on that difference to show
 * whether a reload took place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <thread>

#include "service/sprofile/internal.h"
#include "service/sprofile/sprofile.h"
#include "service/sprofile/testing_helpers.h"

namespace quorin::sprofile {
namespace {

using namespace testing_helpers;
namespace fs = std::filesystem;

// Gives each field a value other than its default, so one that fails to reach the file or the view
// shows up. State, Path and AuthErrorCount are set as well, to show that the stored file leaves
// them out.
Sprofile fullRecord() {
  Sprofile s;
  s.Id = "prof1";
  // The ampersand, angle brackets, quotes and line breaks in these values bring the JSON writer's
  // escaping into the comparison.
  s.Name = "Office & <Home>";
  s.State = true;
  s.LastMode = "ovpn";
  s.OrganizationId = "org1";
  s.Organization = "Org";
  s.ServerId = "srv1";
  s.Server = "Server One";
  s.UserId = "usr1";
  s.User = "alice";
  s.PreConnectMsg = "Say \"hi\"";
  s.PasswordMode = "otp";
  s.Token = true;
  s.TokenTtl = 120;
  s.DisableReconnect = true;
  s.SyncHosts = std::vector<std::string>{"https://sync1.example.com", "https://sync2.example.com:8443"};
  s.SyncHash = "hash1";
  s.SyncSecret = "secret1";
  s.SplitTunnel = true;
  s.ConfPath = "/Users/a/prof.ovpn";
  s.SyncToken = "synctok";
  s.ServerPublicKey =
      std::vector<std::string>{"-----BEGIN RSA PUBLIC KEY-----", "MIIBCgKCAQEA", "-----END RSA PUBLIC KEY-----"};
  s.ServerBoxPublicKey = "Ym94a2V5";
  s.OvpnData =
      "client\nremote vpn.example.com 1194\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";
  s.Path = "/elsewhere/prof1.conf";
  s.Password = "p&ss";
  s.AuthErrorCount = 3;
  s.Autostart = true;
  return s;
}

// Expected text is kept as whole files, so a comparison covers key order and escaping as well as
// values.
std::string golden(const std::string& name) { return ReadText(std::string(SPROFILE_TESTDATA) + "/" + name); }

Sprofile named(const std::string& id) {
  Sprofile s;
  s.Id = id;
  return s;
}

// Stores a minimal profile file by hand under name.
void storeFile(const std::string& name, const std::string& id) {
  WriteText(InDir(name), R"({"id":")" + id + R"("})");
}

std::vector<std::string> ids(const std::vector<SprofilePtr>& list) {
  std::vector<std::string> out;
  for (const SprofilePtr& s : list) out.push_back(s->Id);
  return out;
}

// Goes through GetAll, so a stale cache is reloaded before its ids are listed.
std::vector<std::string> cachedIds() {
  auto [list, err] = GetAll();
  EXPECT_EQ(err, nullptr);
  return ids(list);
}

// Goes through Get, which does not reload, so it tells the state in the cache as it stands. An id
// that is not cached fails the test and reads as inactive.
bool stateOf(const std::string& id) {
  auto s = Get(id);
  EXPECT_NE(s, nullptr) << id;
  return s && s->State;
}

using SprofileStore = StoreTest;

// Caches profile "a", then puts a file where the directory was and marks
// the cache stale, so that every reload fails.
void loadThenBreakTheDirectory(bool init) {
  storeFile("a.conf", "a");
  ASSERT_EQ(Reload(init), nullptr);
  fs::remove_all(GetPath());
  // Opening a plain file as a directory fails with ENOTDIR. Just leaving the directory missing
  // would give ENOENT, which a reload reports as success.
  WriteText(GetPath(), "");
  // There is no file left to delete; the call is made because it moves the change counter on.
  Remove("a");
}

TEST_F(SprofileStore, StoredFileAndClientViewMatchTheGoldenBytes) {
  Sprofile s = fullRecord();
  // Committed without going through Copy, so split_tunnel, conf_path and autostart reach the file
  // with the values set above.
  ASSERT_EQ(s.Commit(), nullptr);
  EXPECT_EQ(ReadText(InDir("prof1.conf")), golden("stored.conf"));
  EXPECT_EQ(ModeOf(InDir("prof1.conf")), 0600u);
  EXPECT_EQ(json::Marshal(json::Value(s.Client())), golden("client.json"));
  EXPECT_EQ(json::Marshal(json::Value(std::vector<SprofileClient>{})), "[]");
}

TEST_F(SprofileStore, ReloadReadsBackEveryStoredField) {
  ASSERT_EQ(fullRecord().Commit(), nullptr);
  ASSERT_EQ(Reload(false), nullptr);
  auto [list, err] = GetAll();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(list.size(), 1u);
  // GetAll hands out results of Copy, so the expected record goes through Copy too. The
  // memory-only fields then get what a fresh load gives them: inactive, the path read from, and no
  // failures.
  Sprofile want = fullRecord().Copy();
  want.State = false;
  want.Path = InDir("prof1.conf");
  want.AuthErrorCount = 0;
  EXPECT_EQ(json::Marshal(encodeRecord(*list[0])), json::Marshal(encodeRecord(want)));
  EXPECT_EQ(list[0]->Path, want.Path);
  EXPECT_FALSE(list[0]->State);
  EXPECT_EQ(list[0]->AuthErrorCount, 0);
}

TEST_F(SprofileStore, CopyClearsLocalFieldsAndKeepsAbsentAndEmptyLists) {
  Sprofile s = fullRecord();
  // An absent list and an empty one are different values: the first is stored as null, the second
  // as [].
  s.SyncHosts.reset();
  s.ServerPublicKey.emplace();
  Sprofile c = s.Copy();
  EXPECT_FALSE(c.SplitTunnel);
  EXPECT_EQ(c.ConfPath, "");
  EXPECT_FALSE(c.Autostart);
  EXPECT_TRUE(c.State);
  EXPECT_EQ(c.Path, s.Path);
  EXPECT_EQ(c.Password, s.Password);
  EXPECT_EQ(c.AuthErrorCount, 3);
  ASSERT_EQ(c.Commit(), nullptr);
  std::string file = ReadText(InDir("prof1.conf"));
  EXPECT_NE(file.find(R"("sync_hosts":null,)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("server_public_key":[],)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("split_tunnel":false,"conf_path":"",)"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with(R"("autostart":false})")) << file;
}

TEST_F(SprofileStore, RewriteReplacesTheFileAndKeepsItsMode) {
  Sprofile s = fullRecord();
  ASSERT_EQ(s.Commit(), nullptr);
  // Differs from the 0600 of a new file, so a kept mode can be told from a newly set one.
  ASSERT_EQ(::chmod(InDir("prof1.conf").c_str(), 0640), 0);
  s.OvpnData = "short";
  ASSERT_EQ(s.Commit(), nullptr);
  EXPECT_EQ(ModeOf(InDir("prof1.conf")), 0640u);
  EXPECT_NE(ReadText(InDir("prof1.conf")).find(R"("ovpn_data":"short")"), std::string::npos);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"prof1.conf"}) << "no temporary file is left";
}

TEST_F(SprofileStore, CommitCreatesAMissingDirectoryPrivately) {
  // Takes the parent away too, so the commit has to make both levels, each with mode 0700.
  fs::remove_all("/var/lib/quorin-client");
  ASSERT_EQ(named("a").Commit(), nullptr);
  EXPECT_EQ(ModeOf(GetPath()), 0700u);
  EXPECT_EQ(ModeOf("/var/lib/quorin-client"), 0700u);
  EXPECT_EQ(ReadText(InDir("a.conf")).substr(0, 20), R"({"id":"a","name":"",)");
}

TEST_F(SprofileStore, FailedCommitReportsAndLeavesTheCacheFresh) {
  // A directory in the target's place lets the temporary file be written and synced but makes the
  // rename fail, which tests the clean-up after the last step.
  ASSERT_EQ(::mkdir(InDir("a.conf").c_str(), 0755), 0);
  storeFile("b.conf", "b");  // appears only if something reloads
  ExpectError<errortypes::WriteError>(named("a").Commit(), "sprofile: Failed to replace '" + InDir("a.conf") + "'");
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"a.conf", "b.conf"})) << "no temporary file is left";
  EXPECT_EQ(cachedIds(), std::vector<std::string>{}) << "a failed commit does not mark the cache stale";

  fs::remove(InDir("a.conf"));
  ASSERT_EQ(named("a").Commit(), nullptr);
  // The commit that succeeds marks the cache stale, so this listing reloads and finds b as well.
  EXPECT_EQ(cachedIds(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SprofileStore, CommitReturnsTheDirectoryFailureUnchanged) {
  fs::remove_all(GetPath());
  WriteText(GetPath(), "not a directory");
  // Commit passes the directory error on without wrapping it, hence the utils prefix.
  ExpectError<errortypes::WriteError>(named("a").Commit(), "utils: Failed to mkdir " + GetPath());
}

TEST_F(SprofileStore, ReloadTakesConfFilesInNameOrderAndLogsTheBadOnes) {
  auto errors = ErrorLog::Install();
  // The id differs from the file name, so that name order can be told from id order.
  storeFile("b.conf", "x");
  storeFile("a.conf", "a");
  storeFile(".conf", "dot");
  storeFile("notes.txt", "notes");
  storeFile("x.log", "log");
  storeFile("upper.CONF", "upper");
  ASSERT_EQ(::mkdir(InDir("temp").c_str(), 0755), 0);
  // Passes the suffix test, unlike temp above, and so fails only when it is read as a file.
  ASSERT_EQ(::mkdir(InDir("dir.conf").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/nowhere", InDir("link.conf").c_str()), 0);
  // The closing brace is missing, so this fails in parsing, while typed.conf below is valid JSON
  // and fails in binding a string to a number.
  WriteText(InDir("broken.conf"), R"({"id":"broken","password":"hunter2")");
  WriteText(InDir("typed.conf"), R"({"id":"typed","token_ttl":"60","password":"hunter2"})");
  WriteText(InDir("list.conf"), R"({"id":"list","sync_hosts":"https://one"})");
  WriteText(InDir("other.conf"), R"({"id":"other","unknown":{"x":[1]},"Password":"kept apart"})");
  WriteText(InDir("huge.conf"), R"({"id":"huge","token_ttl":1e999,"password":"hunter2"})");
  // A plain open of a FIFO for reading waits for a writer, and none comes here. The load has to
  // report an error instead, as a reload that hangs would keep holding the cache lock.
  ASSERT_EQ(::mkfifo(InDir("fifo.conf").c_str(), 0600), 0);

  ASSERT_EQ(Reload(false), nullptr);
  // The accepted files sort as .conf, a.conf, b.conf, other.conf, because the dot comes before the
  // letters; their ids follow in that order.
  EXPECT_EQ(cachedIds(), (std::vector<std::string>{"dot", "a", "x", "other"}));
  EXPECT_EQ(Get("x")->Path, InDir("b.conf"));
  EXPECT_EQ(Get("other")->Password, "") << "keys match only in their own letter case";

  struct Want {
    std::string message;
    std::string name;
  } want[] = {
      {"sprofile: Failed to parse profile configuration", "broken.conf"},
      {"sprofile: Failed to read profile configuration", "dir.conf"},
      {"sprofile: Failed to read profile configuration", "fifo.conf"},
      {"sprofile: Failed to parse profile configuration", "huge.conf"},
      {"sprofile: Failed to read profile configuration", "link.conf"},
      {"sprofile: Failed to parse profile configuration", "list.conf"},
      {"sprofile: Failed to parse profile configuration", "typed.conf"},
  };
  auto seen = errors->Entries();
  // The count also shows that the listing above found the cache fresh: a second reload would have
  // logged the bad files again.
  ASSERT_EQ(seen.size(), std::size(want));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, want[i].message) << i;
    EXPECT_EQ(seen[i].path, InDir(want[i].name)) << i;
    EXPECT_NE(seen[i].error, "") << i;
    // These errors go to the log, so they must not quote the password from the file they came
    // from.
    EXPECT_EQ(seen[i].error.find("hunter2"), std::string::npos) << seen[i].error;
  }
}

TEST_F(SprofileStore, RecordLoadedFromAnotherNameCommitsUnderItsId) {
  storeFile("b.conf", "x");
  ASSERT_EQ(Reload(false), nullptr);
  // Commit names the file after the id, so x.conf appears beside b.conf, and both now hold id x.
  ASSERT_EQ(Activate("x", "wg", "pw"), nullptr);
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"b.conf", "x.conf"}));
}

TEST_F(SprofileStore, ReloadCarriesActivationByIdAndResetsFailureCounts) {
  storeFile("a.conf", "a");
  storeFile("b.conf", "b");
  ASSERT_EQ(Reload(true), nullptr);
  EXPECT_TRUE(stateOf("a"));
  EXPECT_TRUE(stateOf("b"));

  Deactivate("b");
  SetAuthErrorCount("a", 2);
  // Ids with no cached record are passed over without an error.
  Deactivate("unknown");
  SetAuthErrorCount("unknown", 9);
  EXPECT_EQ(Get("a")->AuthErrorCount, 2);
  storeFile("c.conf", "c");
  // States are carried over by id: a was active, b was switched off, and c was not known before.
  // Failure counts are not carried, so the new record of a starts again at 0.
  ASSERT_EQ(Reload(false), nullptr);
  EXPECT_TRUE(stateOf("a"));
  EXPECT_FALSE(stateOf("b"));
  EXPECT_FALSE(stateOf("c")) << "a newly stored profile comes back inactive";
  EXPECT_EQ(Get("a")->AuthErrorCount, 0);
}

TEST_F(SprofileStore, MissingDirectoryKeepsTheCacheAndTheStaleFlag) {
  storeFile("a.conf", "a");
  ASSERT_EQ(Reload(true), nullptr);
  fs::remove_all(GetPath());
  Remove("gone");  // marks stale
  // A missing directory counts as success but returns before the cache or its loaded counter is
  // touched.
  EXPECT_EQ(Reload(false), nullptr);
  EXPECT_TRUE(stateOf("a"));

  fs::create_directories(GetPath());
  storeFile("b.conf", "b");
  EXPECT_EQ(cachedIds(), std::vector<std::string>{"b"}) << "still stale, so the listing reloads";
}

TEST_F(SprofileStore, UnreadableDirectoryIsAReadError) {
  loadThenBreakTheDirectory(true);
  ExpectError<errortypes::ReadError>(Reload(false), "sprofile: Failed to read profiles directory");
  ExpectError<errortypes::ReadError>(GetAll().second, "sprofile: Failed to read profiles directory");
  auto [views, err] = GetAllClient();
  ExpectError<errortypes::ReadError>(err, "sprofile: Failed to read profiles directory");
  // A failed reload gives an empty list with the error, even though a is still cached.
  EXPECT_TRUE(views.empty());
  EXPECT_TRUE(stateOf("a")) << "the cache stays as it was";
}

// Callers that find the cache stale while another's reload fails get the
// failure too, never the old cache.
TEST_F(SprofileStore, ConcurrentCallsDuringAFailingReloadAllFail) {
  loadThenBreakTheDirectory(false);
  std::atomic<int> succeeded = 0;
  {
    // The inner scope joins the threads at its end, so all 8 x 200 = 1,600 calls are done before
    // the count is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
          if (!GetAll().second) ++succeeded;
        }
      });
    }
  }
  EXPECT_EQ(succeeded, 0);
}

TEST_F(SprofileStore, ReloadForStartUpActivatesCachedRecordsToo) {
  storeFile("a.conf", "a");
  ASSERT_EQ(Reload(false), nullptr);
  EXPECT_FALSE(stateOf("a"));
  // The remembered state of a is false at this point; init overrides it.
  ASSERT_EQ(Reload(true), nullptr);
  EXPECT_TRUE(stateOf("a"));
}

TEST_F(SprofileStore, GetGivesTheFirstRecordOfAnIdInCacheOrder) {
  storeFile("b.conf", "x");
  storeFile("a.conf", "x");
  ASSERT_EQ(Reload(false), nullptr);
  ASSERT_NE(Get("x"), nullptr);
  // Both files claim id x, and a.conf sorts first.
  EXPECT_EQ(Get("x")->Path, InDir("a.conf"));
}

// The longest id whose file name fits the directory still commits.
TEST_F(SprofileStore, IdAsLongAsTheFileNameLimitAllowsCommits) {
  // With the Linux limit of 255 bytes this leaves 250 for the id. A temporary name made by adding
  // to the file name would not fit, which is why replaceFile uses a short fixed one.
  const std::string id(NAME_MAX - std::string(".conf").size(), 'i');
  ASSERT_EQ(named(id).Commit(), nullptr);
  EXPECT_EQ(DirNames(), std::vector<std::string>{id + ".conf"});
}

TEST_F(SprofileStore, EmptyDirectoryListsAsAnEmptyJsonList) {
  storeFile("a.conf", "a");
  ASSERT_EQ(Reload(false), nullptr);
  fs::remove(InDir("a.conf"));
  // The file is already gone, so this serves to mark the cache stale.
  Remove("a");
  auto [views, err] = GetAllClient();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(json::Marshal(json::Value(views)), "[]");
  EXPECT_EQ(Get("a"), nullptr);
}

TEST_F(SprofileStore, ActivationCommitsAnActiveCopy) {
  WriteText(InDir("a.conf"), R"({"id":"a","split_tunnel":true,"conf_path":"/c","autostart":true,"sync_hosts":[]})");
  storeFile("b.conf", "b");
  ASSERT_EQ(Reload(false), nullptr);
  // Holding the old pointers keeps those records alive, so a new record cannot reuse an address
  // and the pointer comparisons below are sound.
  auto before = Get("a");
  auto other = Get("b");

  ASSERT_EQ(Activate("a", "wg", "p<w>"), nullptr);
  auto after = Get("a");
  EXPECT_NE(after, before) << "the record is replaced";
  EXPECT_EQ(Get("b"), other) << "other records stay";
  EXPECT_TRUE(after->State);
  EXPECT_EQ(after->LastMode, "wg");
  EXPECT_EQ(after->Password, "p<w>");
  // Activation changes a copy and swaps it in, so a holder of the old record sees no change.
  EXPECT_FALSE(before->State);
  std::string file = ReadText(InDir("a.conf"));
  EXPECT_NE(file.find(R"("last_mode":"wg")"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("sync_hosts":[],)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("split_tunnel":false,"conf_path":"")"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("password":"p\u003cw\u003e","autostart":false})"), std::string::npos) << file;

  auto [list, err] = GetAll();  // stale after the commit: reloads, keeping the state
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(Get("a"), after);
  EXPECT_TRUE(stateOf("a"));
  EXPECT_EQ(Get("a")->Password, "p<w>");
}

TEST_F(SprofileStore, ActivationOfAnUnknownIdChangesNothing) {
  storeFile("a.conf", "a");
  ASSERT_EQ(Reload(false), nullptr);
  auto before = Get("a");
  // With no matching record nothing is committed, so the cache is not marked stale either.
  EXPECT_EQ(Activate("zz", "ovpn", "pw"), nullptr);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"a.conf"});
  EXPECT_EQ(Get("a"), before);
  EXPECT_EQ(cachedIds(), std::vector<std::string>{"a"});
}

TEST_F(SprofileStore, FailedActivationLeavesTheCacheAsItWas) {
  // Id a is loaded from b.conf, which leaves the name a.conf, where its commit will write, free
  // for the blocking directory.
  storeFile("b.conf", "a");
  ASSERT_EQ(Reload(false), nullptr);
  auto before = Get("a");
  ASSERT_EQ(::mkdir(InDir("a.conf").c_str(), 0755), 0);
  ExpectError<errortypes::WriteError>(Activate("a", "ovpn", "pw"),
                                      "sprofile: Failed to replace '" + InDir("a.conf") + "'");
  EXPECT_EQ(Get("a"), before);
  EXPECT_FALSE(before->State);
  EXPECT_EQ(before->Password, "");
}

TEST_F(SprofileStore, GetSharesTheCachedRecordAndGetAllCopiesIt) {
  storeFile("a.conf", "a");
  ASSERT_EQ(Reload(true), nullptr);
  auto shared = Get("a");
  auto [copies, err] = GetAll();
  ASSERT_EQ(err, nullptr);
  // Changes the cached object in place: the shared pointer sees it, the copy taken before does
  // not.
  Deactivate("a");
  EXPECT_FALSE(shared->State);
  EXPECT_TRUE(copies[0]->State);
  EXPECT_EQ(Get("zz"), nullptr);
}

TEST_F(SprofileStore, RemoveDeletesProfileAndLogButKeepsTheOldGeneration) {
  storeFile("a.conf", "a");
  WriteText(InDir("a.log"), "line\n");
  WriteText(InDir("a.log.1"), "old\n");
  ASSERT_EQ(Reload(false), nullptr);
  Remove("a");
  // Deleting files that do not exist is ignored.
  Remove("never");
  EXPECT_EQ(DirNames(), std::vector<std::string>{"a.log.1"});
  EXPECT_NE(Get("a"), nullptr) << "cached until the next reload";
  EXPECT_EQ(cachedIds(), std::vector<std::string>{});
  EXPECT_EQ(Get("a"), nullptr);
}

TEST_F(SprofileStore, ShutdownMarksEverythingInactiveInMemoryOnly) {
  storeFile("a.conf", "a");
  storeFile("b.conf", "b");
  ASSERT_EQ(Reload(true), nullptr);
  Shutdown();
  auto [list, err] = GetAll();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(list.size(), 2u);
  for (const SprofilePtr& s : list) EXPECT_FALSE(s->State) << s->Id;
  // Still the bytes that were planted; a commit would have written all 25 keys.
  EXPECT_EQ(ReadText(InDir("a.conf")), R"({"id":"a"})");
}

TEST_F(SprofileStore, CommitLandingDuringAReloadIsNotLost) {
  storeFile("a.conf", "a");
  WriteText(InDir("m.conf"), "not json");
  auto errors = ErrorLog::Install();
  // The reload logs m.conf after listing the directory, so this commit lands
  // while it is still reading, too late to be listed.
  errors->onEntry = [](const ErrorLog::Seen&) { ASSERT_EQ(named("late").Commit(), nullptr); };
  // The reload notes the change counter before it lists the directory. The commit in the callback
  // moves the counter on, so the cache ends up loaded but still stale. Commit takes no lock, which
  // is why it can run inside the reload without a deadlock.
  ASSERT_EQ(Reload(false), nullptr);
  // The next listing reloads and logs m.conf again, which would otherwise commit once more.
  errors->onEntry = nullptr;
  EXPECT_EQ(Get("late"), nullptr);
  // Get above did not reload; this call does, and finds the late record.
  EXPECT_EQ(cachedIds(), (std::vector<std::string>{"a", "late"}));
}

TEST_F(SprofileStore, ConcurrentUse) {
  for (const char* id : {"a", "b", "c"}) storeFile(std::string(id) + ".conf", id);
  // Loaded before the threads start, so that Get finds c from the first round on.
  ASSERT_EQ(Reload(true), nullptr);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i] {
      for (int n = 0; n < 30; ++n) {
        switch (i) {
          case 0: EXPECT_EQ(Activate("a", "ovpn", "pw"), nullptr); break;
          case 1: Deactivate("a"); SetAuthErrorCount("b", n); break;
          case 2: EXPECT_EQ(GetAll().second, nullptr); break;
          case 3: EXPECT_EQ(GetAllClient().second, nullptr); break;
          // Switches between the two kinds of reload, so states are forced active in one round and
          // carried over in the next.
          case 4: EXPECT_EQ(Reload(n % 2 == 0), nullptr); break;
          case 5: {
            auto s = Get("c");
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->Id, "c");
            // Runs without the cache lock while other threads reload. The file is put in place by
            // a rename, so a reader finds d.conf whole or not at all.
            EXPECT_EQ(named("d").Commit(), nullptr);
            break;
          }
        }
      }
    });
  }
  // Destroying the threads joins them, so the final listing sees the finished work of all six.
  threads.clear();
  Shutdown();
  // Whichever order the threads ran in, d is listed: a reload either saw its file or left the
  // cache stale for this call.
  EXPECT_EQ(cachedIds(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace quorin::sprofile
