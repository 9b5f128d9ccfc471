// Synchronisation against a loopback HTTPS server (testdata/sync_server.py)
// whose CA the fixture installs into the sandbox's system trust store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "service/command/command.h"
#include "service/sprofile/sprofile.h"
#include "service/sprofile/testing_helpers.h"

namespace quorin::sprofile {
namespace {

using namespace testing_helpers;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The test program's data directory, passed in as a compile definition; it holds the fixture
// script and the server program that are run from here.
const std::string kTestdata = SPROFILE_TESTDATA;
const std::string kPki = "/tmp/sync-pki";
const std::string kToken = "tok123";
const std::string kSecret = "secret";
// Together with the next two texts this is the merge every updating case must produce. The new
// conf supplies the remote line and "client" goes, while UV_ID keeps the old 42 instead of "srv"
// and the old cert block is carried over behind a blank line.
const std::string kOldConf = "client\nsetenv UV_ID 42\n<cert>\nOLD CERT\n</cert>\n";
const std::string kNewConf = "remote new.test 1194\nsetenv UV_ID srv\n";
const std::string kMerged = "remote new.test 1194\nsetenv UV_ID 42\n\n<cert>\nOLD CERT\n</cert>\n";

// Runs once per test program, before any thread starts.
class SyncEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only a process whose parent is process 1 gets past this point. A fatal failure in a global
    // environment's SetUp makes GoogleTest run no test at all, so a start outside the sandbox
    // stops before the fixture touches the system.
    ASSERT_EQ(::getppid(), 1) << "these tests change the trust store and /etc/hosts: run them in the sandbox (ctest)";
    ASSERT_EQ(InitSync(), nullptr);
    command::Cmd fixture("/bin/bash", {kTestdata + "/sync_fixture.sh", kPki});
    fixture.Stderr = command::Stream::Inherit;
    auto [out, err] = command::Run(fixture);
    ASSERT_EQ(err, nullptr) << err->Text();
  }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SyncEnvironment);

// Builds one entry of the server's listener list. A null tls means plain text: "tls" stays null
// and cert is not touched, which matters because the plain listeners pass a null cert that must
// not be appended to a string.
json::Value listener(const char* name, const char* addr, int port, const char* cert, const char* tls) {
  json::Value l = {{"name", name}, {"addr", addr}, {"port", port}, {"tls", nullptr}};
  if (tls) {
    l["tls"] = tls;
    l["cert"] = kPki + "/" + cert + ".crt";
    l["key"] = kPki + "/" + cert + ".key";
  }
  return l;
}

// The listeners behind the host names of sync_fixture.sh; a routes map of
// request path to answer, as sync_server.py describes.
class SyncServer {
 public:
  // Returns once the server has reported itself ready, so a test can connect at once. An ASSERT
  // only leaves this function, hence callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void Start(const json::Value& routes) {
    json::Value config = {
        {"token", kToken},
        {"secret", kSecret},
        {"log", logPath_},
        {"listeners",
         {listener("a", "127.0.0.2", 443, "sync", "default"), listener("b", "127.0.0.3", 443, "sync", "default"),
          listener("untrusted", "127.0.0.4", 443, "untrusted", "default"),
          listener("wrong-name", "127.0.0.5", 443, "othername", "default"),
          listener("tls11", "127.0.0.6", 443, "sync", "tls1.1"), listener("plain", "127.0.0.7", 80, nullptr, nullptr),
          listener("proxy", "127.0.0.8", 3128, nullptr, nullptr)}},
        {"routes", routes},
    };
    WriteText(configPath_, config.dump());
    // Every server logs to the same path, so what an earlier one left there must go before this
    // one starts.
    ClearLog();
    cmd_.Stdout = command::Stream::Pipe;
    cmd_.Stderr = command::Stream::Inherit;
    ASSERT_EQ(cmd_.Start(), nullptr);
    // Reads byte by byte up to the first newline. If the child exits early, the read ends at end
    // of file and the comparison below fails with whatever text arrived, instead of hanging.
    char c = 0;
    std::string line;
    while (::read(cmd_.StdoutPipe().Get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_EQ(line, "ready");
  }
  ~SyncServer() {
    // Process() is null when Start never launched the child. Waiting after the kill reaps it and
    // makes sure it is gone before the next SyncServer binds the same addresses and ports.
    if (cmd_.Process() && cmd_.Process()->Signal(SIGKILL)) cmd_.Process()->Wait();
  }

  void ClearLog() const { WriteText(logPath_, ""); }
  // What the listener saw, in order: connections, TLS failures, requests.
  std::vector<json::Value> Events(const std::string& name) const {
    std::vector<json::Value> out;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
      // One JSON object per line; a malformed line throws and so fails the test.
      json::Value e = json::Value::parse(line);
      if (e["listener"] == name) out.push_back(std::move(e));
    }
    return out;
  }
  // Narrows Events to complete requests, so a connection that failed in its TLS handshake shows up
  // there but not here.
  std::vector<json::Value> Requests(const std::string& name) const {
    std::vector<json::Value> out;
    for (json::Value& e : Events(name)) {
      if (e["event"] == "request") out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string configPath_ = kPki + "/server.json";
  std::string logPath_ = kPki + "/events.jsonl";
  // Must stay declared after configPath_: members are initialised in declaration order and the
  // argument list copies that path.
  command::Cmd cmd_{"/usr/bin/python3", {kTestdata + "/sync_server.py", configPath_}};
};

// The three fixed segments must match the ids that profileFor sets, or the server has no route for
// the request.
std::string syncPathOf(const std::string& hash) { return "/key/sync/org1/user1/srv1/" + hash; }

// A profile that already holds kOldConf, so that a merge is told apart from an untouched profile.
// The token and secret are the ones given to the server.
Sprofile profileFor(const std::string& hash, TextList hosts) {
  Sprofile s;
  s.Id = "p1";
  s.OrganizationId = "org1";
  s.UserId = "user1";
  s.ServerId = "srv1";
  s.SyncHash = hash;
  s.SyncHosts = std::move(hosts);
  s.SyncToken = kToken;
  s.SyncSecret = kSecret;
  s.OvpnData = kOldConf;
  return s;
}

// expectOutcome demands an empty directory when nothing was updated, so this has to run before
// each Sync it judges.
void freshProfilesDir() {
  fs::remove_all(GetPath());
  fs::create_directories(GetPath());
}

// Selects which error type expectOutcome requires; it has no effect while the message is empty.
enum class Kind { Request, Parse };

// The defaults describe a quiet run, with no update and no error, which is what kNothing stands
// for.
struct Outcome {
  bool updated = false;
  std::string message{};  // empty: no error
  Kind kind = Kind::Request;
  std::string cause{};  // part of the error's text
};

const Outcome kUpdated{.updated = true};
const Outcome kNothing{};

Outcome requestError(std::string message, std::string cause = "") {
  return {.message = std::move(message), .kind = Kind::Request, .cause = std::move(cause)};
}
Outcome parseError(std::string message, std::string cause = "") {
  return {.message = std::move(message), .kind = Kind::Parse, .cause = std::move(cause)};
}
// Here the cause is mandatory, because all transport failures share one message and only the cause
// tells a timeout from a bad certificate.
Outcome connectionError(std::string cause) { return requestError("sprofile: Sync profile connection error", cause); }

// The result, and the profile file: written with the merge exactly when
// updated.
void expectOutcome(const Sprofile& s, const std::pair<bool, Err>& got, const Outcome& want) {
  auto [updated, err] = got;
  EXPECT_EQ(updated, want.updated);
  if (want.message.empty()) {
    // The streamed text is evaluated only when the comparison fails, so err is not dereferenced
    // while it is null.
    EXPECT_EQ(err, nullptr) << err->Text();
  } else if (want.kind == Kind::Request) {
    ExpectError<errortypes::RequestError>(err, want.message);
  } else {
    ExpectError<errortypes::ParseError>(err, want.message);
  }
  // The message is compared through the typed error above, while the cause is only searched for as
  // a substring of the full text.
  if (err && !want.cause.empty()) {
    EXPECT_THAT(err->Text(), HasSubstr(want.cause));
  }
  if (want.updated) {
    EXPECT_EQ(s.OvpnData, kMerged);
    // The file stores the conf as a JSON string, so the search is for the marshalled form with its
    // quotes and escaped newlines. The name comes from the id "p1" in profileFor.
    EXPECT_THAT(ReadText(InDir("p1.conf")), HasSubstr(json::Marshal(kMerged)));
  } else {
    // Neither memory nor disk may change: a failed or empty answer leaves the old conf in place
    // and creates no file.
    EXPECT_EQ(s.OvpnData, kOldConf);
    EXPECT_EQ(DirNames(), std::vector<std::string>{});
  }
}

const TextList kHostA = std::vector<std::string>{"https://sync-a.test"};

// The server signs a "conf" answer itself, so cases need no signature of their own unless they
// give a raw "body".
json::Value good() { return {{"conf", kNewConf}}; }
json::Value redirectTo(const std::string& location) { return {{"location", location}}; }

// Answers of one case: the one for its own sync path, and others it needs
// (redirect targets).
struct Case {
  const char* name;
  json::Value answer;
  Outcome want;
  // The default suits cases about the answer; those about hosts or certificates replace it.
  // std::nullopt means no list at all, as opposed to an empty one.
  TextList hosts = kHostA;
  // Extra routes, merged into the map shared by all cases, so their paths must not collide with
  // those of another case.
  json::Value more = nullptr;
  // Runs after expectOutcome, on a log that holds this case's events alone.
  std::function<void(const SyncServer&)> check = nullptr;
};

// One server for all cases; case i asks for the sync hash "case<i>".
void runCases(std::vector<Case> cases) {
  // All routes are collected before the server starts, because it gets them once through its
  // config file. The index in each path keeps the answers of the cases apart.
  json::Value routes = json::Value::object();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    routes[syncPathOf("case" + std::to_string(i))] = cases[i].answer;
    // A case without extra routes has null here, also when its initialiser says {}, and update
    // accepts only objects.
    if (!cases[i].more.is_null()) routes.update(cases[i].more);
  }
  SyncServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start(routes));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    freshProfilesDir();
    // The server outlives the case, so without this a check would also count the requests of
    // earlier cases.
    server.ClearLog();
    Sprofile s = profileFor("case" + std::to_string(i), c.hosts);
    auto got = s.Sync();
    expectOutcome(s, got, c.want);
    if (c.check) c.check(server);
  }
}

// The chain of n redirects starting at the sync path of hash, through
// relative and absolute locations, ending at a good answer.
json::Value redirectChain(const std::string& hash, int n) {
  json::Value routes = json::Value::object();
  // The hash is part of every hop's path, so chains of different lengths can live in one route
  // map.
  auto hop = [&](int i) { return "/" + hash + "/hop" + std::to_string(i); };
  routes[hop(n)] = good();
  for (int i = 1; i < n; ++i) routes[hop(i)] = redirectTo(i % 2 ? hop(i + 1) : "https://sync-a.test" + hop(i + 1));
  return {{"first", redirectTo(hop(1))}, {"routes", routes}};
}

// The index only names the hops; runCases assigns the sync path by position. Giving each chain its
// position keeps the names unique and the two in step.
Case chainCase(const char* name, int index, int redirects, Outcome want) {
  json::Value chain = redirectChain("case" + std::to_string(index), redirects);
  return {.name = name, .answer = chain["first"], .want = std::move(want), .more = chain["routes"]};
}

TEST(SyncAnswers, EachAnswerOfTheServer) {
  // The limit is 4 << 20 = 4194304 bytes: the case padded to exactly that size is merged, and one
  // byte more is a parse error with this cause.
  std::string over4MiB = "body larger than 4194304 bytes";
  // The bogus signatures show the order of checks: an empty or missing conf ends the sync quietly
  // before the signature matters. A null or array body counts as one without a conf, while a conf
  // of the wrong type is a parse error.
  runCases({
      {"480 is nothing to update", {{"status", 480}, {"body", "ignored"}}, kNothing},
      {"200 with a signed conf is merged", good(), kUpdated},
      {"a signature with one other character",
       {{"conf", kNewConf}, {"tamper", "char"}},
       parseError("profile: Sync profile signature invalid")},
      {"a signature of another length",
       {{"conf", kNewConf}, {"tamper", "length"}},
       parseError("profile: Sync profile signature invalid")},
      {"an empty conf, whatever the signature", {{"body", R"({"signature":"bogus","conf":""})"}}, kNothing},
      {"no conf at all", {{"body", R"({"signature":"bogus"})"}}, kNothing},
      {"a null body", {{"body", "null"}}, kNothing},
      {"a body that is no object", {{"body", "[1,2]"}}, kNothing},
      {"text after the first JSON value is ignored", {{"conf", kNewConf}, {"tail", " {trailing garbage"}}, kUpdated},
      {"invalid JSON", {{"body", R"({"signature":"x","conf":)"}}, parseError("profile: Failed to parse response body")},
      {"an empty body", {{"body", ""}}, parseError("profile: Failed to parse response body")},
      {"a conf that is no text",
       {{"body", R"({"signature":"x","conf":5})"}},
       parseError("profile: Failed to parse response body")},
      {"status 500", {{"status", 500}, {"body", "oops"}}, requestError("profile: Bad status 500 code from server")},
      {"a body of exactly 4 MiB", {{"conf", kNewConf}, {"pad", 4 << 20}}, kUpdated},
      {"a body over 4 MiB",
       {{"conf", kNewConf}, {"pad", (4 << 20) + 1}},
       parseError("profile: Failed to parse response body", over4MiB)},
      {"a redirect without location is a bad status",
       {{"status", 302}, {"body", ""}},
       requestError("profile: Bad status 302 code from server")},
  });
}

TEST(SyncHosts, HostsAreTriedInOrderUntilOneAnswers) {
  // Looks at events instead of requests, so even a connection without a request would fail the
  // case.
  auto noRequest = [](const SyncServer& server) { EXPECT_EQ(server.Events("a"), std::vector<json::Value>{}); };
  // No listener uses port 4443, so this host fails at the connection.
  const std::string closed = "https://sync-a.test:4443";
  // The "/fails" route shows that the sync path is appended to the host's own path; it names
  // "case3" and so must follow that case if the list is reordered. The two all-failing cases use
  // the same pair of hosts in opposite order, which proves that the last error is the one
  // reported.
  runCases({
      {"absent hosts", good(), kNothing, std::nullopt, {}, noRequest},
      {"an empty host list", good(), kNothing, std::vector<std::string>{}, {}, noRequest},
      {"a closed port, then 480", {{"status", 480}}, kNothing, std::vector<std::string>{closed, "https://sync-a.test"}},
      {"status 500, then a good answer",
       good(),
       kUpdated,
       std::vector<std::string>{"https://sync-a.test/fails", "https://sync-a.test"},
       {{"/fails" + syncPathOf("case3"), {{"status", 500}}}}},
      {"an http host, then a good answer", good(), kUpdated,
       std::vector<std::string>{"http://sync-a.test", "https://sync-a.test"}},
      {"every host failing gives the last error: invalid URL", good(),
       requestError("profile: Sync profile invalid URL"), std::vector<std::string>{closed, "http://sync-a.test"}},
      {"every host failing gives the last error: connection", good(), connectionError("port 4443"),
       std::vector<std::string>{"http://sync-a.test", closed}},
      {"a URL that cannot be parsed", good(), requestError("profile: Sync profile request error", "Port number"),
       std::vector<std::string>{"https://sync-a.test:99999"}},
      {"a host entry that is not a URL", good(), requestError("profile: Sync profile invalid URL"),
       std::vector<std::string>{"sync-a.test"}},
  });
}

TEST(SyncTransport, RedirectsCertificatesAndProtocols) {
  auto nothingAt = [](const std::string& name) {
    // Captures name by value because the returned check runs long after this call's parameter is
    // gone.
    return [name](const SyncServer& server) { EXPECT_EQ(server.Events(name), std::vector<json::Value>{}); };
  };
  // Both ends are examined: the first origin got a properly signed request, and the redirect
  // target saw the user agent as its only header.
  auto crossOrigin = [](const SyncServer& server) {
    auto requests = server.Requests("b");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/landing");
    EXPECT_EQ(requests[0]["headers"], json::Value({{"User-Agent", "quorin"}})) << "no Auth-* header elsewhere";
    ASSERT_EQ(server.Requests("a").size(), 1u);
    EXPECT_TRUE(server.Requests("a")[0]["signed"].get<bool>());
  };
  auto sameOriginHops = [](const SyncServer& server) {
    auto requests = server.Requests("a");
    // The original request plus three hops. Each carries five headers, against the single one
    // after a change of origin, so the Auth headers survive redirects within the origin.
    ASSERT_EQ(requests.size(), 4u);
    for (const json::Value& r : requests) EXPECT_EQ(r["headers"].size(), 5u) << r.dump();
  };
  auto protocolRefused = [](const SyncServer& server) {
    auto events = server.Events("tls11");
    // Exactly two events, the second being the failed handshake, so no request got through and the
    // client made no second attempt. The reason proves that the version was refused and not the
    // certificate.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "tls-error");
    EXPECT_THAT(events[1]["reason"].get<std::string>(), HasSubstr("UNSUPPORTED_PROTOCOL"));
  };
  Case three = chainCase("three redirects are followed", 0, 3, kUpdated);
  three.check = sameOriginHops;
  // Ten redirects pass and eleven fail, which pins the limit from both sides. The certificate
  // cases each use a listener with its own defect, so their causes differ.
  runCases({
      three,
      chainCase("ten redirects are followed", 1, 10, kUpdated),
      chainCase("eleven redirects fail", 2, 11, connectionError("stopped after 10 redirects")),
      {"a redirect to http fails without a request",
       redirectTo("http://plain.test" + syncPathOf("case3")),
       connectionError("Protocol \"http\" not supported"),
       kHostA,
       {},
       nothingAt("plain")},
      {"a redirect to another origin goes there without the Auth headers",
       redirectTo("https://sync-b.test/landing"),
       kUpdated,
       kHostA,
       {{"/landing", good()}},
       crossOrigin},
      {"an untrusted certificate", good(), connectionError("SSL certificate problem"),
       std::vector<std::string>{"https://untrusted.test"}},
      {"a certificate for another name", good(), connectionError("no alternative certificate subject name"),
       std::vector<std::string>{"https://wrong-name.test"}},
      {"a server of TLS 1.1 only",
       good(),
       connectionError("SSL"),
       std::vector<std::string>{"https://tls11.test"},
       {},
       protocolRefused},
  });
}

TEST(SyncTransport, ProxyVariablesAreIgnored) {
  // Both spellings of both variables are set, so honouring any one of them would send the request
  // to the proxy listener.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "http://proxy.test:3128", 1);
  }
  runCases({{"a good answer, directly", good(), kUpdated, kHostA, {}, [](const SyncServer& server) {
               EXPECT_EQ(server.Events("proxy"), std::vector<json::Value>{});
               EXPECT_EQ(server.Requests("a").size(), 1u);
             }}});
}

TEST(SyncPath, EncodedIdentifiersAreSentAndSigned) {
  // Each id holds a character that would change the URL if sent bare: the slash would add a
  // segment, ".." would be a parent reference, and "?" and "#" would end the path.
  const std::string path = "/key/sync/a%2Fb/%2E%2E/x%3Fy%23z/with%20blank";
  SyncServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start({{path, good()}}));
  freshProfilesDir();
  Sprofile s = profileFor("with blank", kHostA);
  s.OrganizationId = "a/b";
  s.UserId = "..";
  s.ServerId = "x?y#z";
  auto [updated, err] = s.Sync();
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_TRUE(updated);
  auto requests = server.Requests("a");
  ASSERT_EQ(requests.size(), 1u);
  // The server logs the path as it arrived, still encoded, and its signed flag confirms that the
  // signature fits that same form.
  EXPECT_EQ(requests[0]["path"], path);
  EXPECT_TRUE(requests[0]["signed"].get<bool>());
}

TEST(SyncClient, ConcurrentSyncsShareTheClientAndItsConnections) {
  SyncServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start({{syncPathOf("shared"), good()}}));
  freshProfilesDir();
  constexpr int kSyncs = 8;
  // Each thread works on its own copy and its own result slot, and neither vector is resized
  // afterwards, so the test needs no lock.
  std::vector<Sprofile> profiles(kSyncs, profileFor("shared", kHostA));
  std::vector<std::pair<bool, Err>> results(kSyncs);
  {
    // The jthreads join when this block ends, which must happen before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSyncs; ++i) {
      // A distinct id gives every thread its own profile file.
      profiles[i].Id = "p" + std::to_string(i);
      threads.emplace_back([&, i] {
        // Only the last round's result is kept; the request count below covers the earlier rounds.
        for (int round = 0; round < 3; ++round) results[i] = profiles[i].Sync();
      });
    }
  }
  for (int i = 0; i < kSyncs; ++i) {
    EXPECT_EQ(results[i].second, nullptr) << results[i].second->Text();
    EXPECT_TRUE(results[i].first);
  }
  // 3 rounds by 8 profiles make 24 requests, so no sync was merged with another or skipped because
  // the conf was already current.
  EXPECT_EQ(server.Requests("a").size(), 3u * kSyncs);

  // Drops the connections of the parallel phase from the log, so the count below covers just the
  // two syncs that follow.
  server.ClearLog();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(profiles[0].Sync().second, nullptr);
  auto events = server.Events("a");
  auto connects =
      std::count_if(events.begin(), events.end(), [](const json::Value& e) { return e["event"] == "connect"; });
  EXPECT_EQ(server.Requests("a").size(), 2u);
  // Zero connections if one from the threads is still open, one if a new one had to be made; two
  // would mean no reuse.
  EXPECT_LE(connects, 1) << "kept connections are used again";
}

// Real time: the one test that waits for the client's overall limit.
TEST(SyncTransport, AStallingServerIsGivenUpAfterTenSeconds) {
  SyncServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start({{syncPathOf("stall"), {{"stall", 30}, {"conf", kNewConf}}}}));
  freshProfilesDir();
  Sprofile s = profileFor("stall", kHostA);
  // Measured around Sync alone, so the start of the server does not count towards the limit.
  auto start = std::chrono::steady_clock::now();
  auto got = s.Sync();
  auto took = std::chrono::steady_clock::now() - start;
  expectOutcome(s, got, connectionError("timed out"));
  // The lower bound sits just under ten seconds to tolerate timer rounding; the upper one leaves
  // 1.5 seconds for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::milliseconds(11500));
}

}  // namespace
}  // namespace quorin::sprofile
