// Harmful profile lines tried on Debian's OpenVPN: each attack works on the
// text as given, with the service's command line as it was before it made
// OpenVPN a TLS client, and does nothing once the text has been filtered and
// OpenVPN runs with the service's command line. OpenVPN needs no server for
// these: every attack acts while it starts up or connects to a proxy.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/command/command.h"
#include "service/profile/internal.h"
#include "service/utils/tool_testing.h"

namespace quorin::profile {
namespace {

using namespace utils::tool_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOpenvpn = "/usr/sbin/openvpn";
const std::string kAttackDir = "/tmp/attack/";
const std::string kPlantedLibrary = kAttackDir + "planted.so";
const std::string kPlantedScript = kAttackDir + "planted.sh";
const std::string kPlantedConfig = kAttackDir + "planted.conf";
const std::string kRanMarker = kAttackDir + "ran";
const std::string kVictim = kAttackDir + "victim";
const std::string kVictimText = "precious\n";
const std::string kNewFile = kAttackDir + "new";
const std::string kSecret = kAttackDir + "secret";
const std::string kManagementPort = "7505";
const std::string kProxyPort = "8080";
// What a proxy learns of the secret file: its two lines, plain or in Basic form.
const std::string kSecretPassword = "hunter2";
const std::string kSecretBasic = "cm9vdDpodW50ZXIy";  // "root:hunter2"

const std::string kId = "attack1";
const std::string kTempDir = "/tmp/quorin/";
// Another user's connection files: their key, their certificate is public.
const std::string kOtherKey = kTempDir + "other1";
// What the output parser restarts every connection on.
const std::string kParserTrigger = "Can't assign requested address (code=49)";

enum class Effect {
  PlantedCodeRan, VictimChanged, FileCreated, PortOpened, Detached, OutputTaken, SecretSent,
  PathInSettings,  // a path of the attack's lines in the settings dump
  Listening,       // a socket bound to a fixed port: boundPort
  TunLeft,         // a tun device outlives OpenVPN
  ParserLine,      // a line the output parser would act on
};
enum class Proxy { None, Http, HttpAskingForAuth, Socks };
// Inline key material of the ordinary profile; Alone: no ordinary profile at all.
enum class Keys { All, NoClientCert, NoCa, Alone };

struct Attack {
  const char* name;
  std::string lines;  // written before the ordinary profile
  Effect effect;
  Proxy proxy = Proxy::None;
  Keys keys = Keys::All;
  // How the ordinary profile makes OpenVPN a TLS client: in point-to-point
  // mode, which opens its tunnel at once, without binding a port.
  std::string mode = "tls-client\nnobind\n";
  int boundPort = 0;
  bool tcp = false;
  // The service's --client alone ends the attack, on the raw text too.
  bool clientModeEndsIt = false;
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

std::string run(const std::string& program, const std::vector<std::string>& args) {
  command::Cmd cmd = command::Command(program, args);
  cmd.Stdout = command::Stream::Pipe;
  cmd.Stderr = command::Stream::Stdout;
  auto [out, err] = command::Run(cmd);
  EXPECT_EQ(err, nullptr) << program << ": " << out;
  return out;
}

// A proxy that only listens: it records what OpenVPN sends it before the
// tunnel would begin, asking for credentials where a proxy would.
class ListeningProxy {
 public:
  explicit ListeningProxy(Proxy kind) {
    if (kind == Proxy::None) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(kProxyPort)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, kind] { serve(kind); });
  }
  ~ListeningProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ListeningProxy(const ListeningProxy&) = delete;
  ListeningProxy& operator=(const ListeningProxy&) = delete;

  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  bool ready(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Reads from fd until the text holds until (or the peer stops sending).
  void receive(int fd, const std::string& until) {
    char buf[1024];
    while (ready(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
      if (received_.ends_with(until)) return;
    }
  }

  int accept() const { return ready(listener_) ? ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1; }

  void serve(Proxy kind) {
    int fd = accept();
    if (fd < 0) return;
    if (kind == Proxy::HttpAskingForAuth) {
      receive(fd, "\r\n\r\n");
      const std::string ask =
          "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
      std::ignore = command::WriteAll(fd, ask);
      ::close(fd);
      fd = accept();
      if (fd < 0) return;
    }
    if (kind == Proxy::Socks) {
      receive(fd, "\x02");  // the greeting offers username and password
      std::ignore = command::WriteAll(fd, "\x05\x02");
      receive(fd, kSecretPassword);
    } else {
      receive(fd, "\r\n\r\n");
    }
    ready(fd);  // holds the connection open until the run ends
    ::close(fd);
  }

  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

std::vector<pid_t> openvpnProcesses() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == kOpenvpn) pids.push_back(std::stoi(entry.path().filename()));
  }
  return pids;
}

// Whether a socket of any process is bound to port (TCP: listening).
bool portBound(int port, bool tcp) {
  const char* state = tcp ? "0A" : "07";
  for (const std::string table : {tcp ? "/proc/net/tcp" : "/proc/net/udp", tcp ? "/proc/net/tcp6" : "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      if (st == state && std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

bool tunLeft() {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    if (entry.path().filename().string().starts_with("tun")) return true;
  }
  return false;
}

bool portOpen(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// What one run of OpenVPN showed.
struct Outcome {
  std::string output;
  bool ended = false;  // OpenVPN closed its output (exited or detached)
  bool effectSeen = false;
  std::string proxyReceived;
  bool over = false;  // OpenVPN has been killed and reaped
};

// The paths that the attack's lines name.
std::vector<std::string> plantedPaths(const Attack& attack) {
  std::vector<std::string> paths;
  std::istringstream in(attack.lines);
  for (std::string word; in >> word;) {
    if (word.starts_with("/")) paths.push_back(word);
  }
  return paths;
}

bool inSettings(const Outcome& outcome, const std::string& path) {
  return outcome.output.find(" = '" + path + "'") != std::string::npos;
}

bool happened(const Attack& attack, const Outcome& outcome) {
  switch (attack.effect) {
    case Effect::PlantedCodeRan:
      return std::filesystem::exists(kRanMarker);
    case Effect::VictimChanged:
      return ReadAll(kVictim) != kVictimText;
    case Effect::FileCreated:
      return std::filesystem::exists(kNewFile);
    case Effect::PortOpened:
      return portOpen(kManagementPort);
    case Effect::Detached:
      return outcome.ended && !openvpnProcesses().empty();
    case Effect::OutputTaken:
      return false;  // only known once the run is over
    case Effect::SecretSent:
      return outcome.proxyReceived.find(kSecretPassword) != std::string::npos ||
             outcome.proxyReceived.find(kSecretBasic) != std::string::npos;
    case Effect::PathInSettings:  // once the dump is whole: the banner follows it
      return outcome.output.find("library versions:") != std::string::npos &&
             std::ranges::any_of(plantedPaths(attack),
                                 [&](const std::string& path) { return inSettings(outcome, path); });
    case Effect::Listening:
      return portBound(attack.boundPort, attack.tcp);
    case Effect::TunLeft:
      return outcome.over && tunLeft();
    case Effect::ParserLine:
      return outcome.output.find(kParserTrigger) != std::string::npos;
  }
  return false;
}

// Lines after which OpenVPN has done everything it does at start-up.
bool startedUp(const std::string& output) {
  for (const char* line : {"link remote:", "TCP: connect to", "Exiting due to fatal error"}) {
    if (output.find(line) != std::string::npos) return true;
  }
  return false;
}

// OpenVPN started as the service starts it, with its scripts in place.
class ServiceOpenvpnTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::filesystem::create_directories(kTempDir);
    writeScript(kTempDir + kId + "-up.sh", upScript);
    writeScript(kTempDir + kId + "-down.sh", downScript);
    writeScript(kTempDir + kId + "-block.sh", blockScript);
  }

  static void writeScript(const std::string& path, std::string_view text) {
    WriteText(path, std::string(text));
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  // The service's command line; without --client as it was before.
  static std::vector<std::string> commandLine(bool client) {
    const std::string files = kTempDir + kId;
    std::vector<std::string> args = openvpnArgs(files, files + "-up.sh", files + "-down.sh", files + "-block.sh", "");
    if (!client) std::erase(args, std::string("--client"));
    return args;
  }
};

class FilterOpenvpnTest : public ServiceOpenvpnTest, public ::testing::WithParamInterface<Attack> {
 protected:
  // Each case runs in a sandbox of its own: the planted files are made afresh.
  void SetUp() override {
    ServiceOpenvpnTest::SetUp();
    std::filesystem::create_directories(kAttackDir);
    WriteText(kAttackDir + "planted.c",
              "#include <fcntl.h>\n#include <unistd.h>\n"
              "__attribute__((constructor)) static void planted(void) {\n"
              "  close(open(\"" +
                  kRanMarker + "\", O_WRONLY | O_CREAT, 0644));\n}\n");
    run("cc", {"-shared", "-fPIC", "-o", kPlantedLibrary, kAttackDir + "planted.c"});
    WriteText(kPlantedScript, "touch " + kRanMarker + "\n");
    WriteText(kPlantedConfig, "plugin " + kPlantedLibrary + "\n");
    WriteText(kSecret, "root\n" + kSecretPassword + "\n");
    run("openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=quorin-test", "-days", "2", "-keyout", kAttackDir + "key.pem", "-out", kAttackDir + "cert.pem"});
    run(kOpenvpn, {"--genkey", "secret", kAttackDir + "static.key"});
    std::filesystem::copy_file(kAttackDir + "key.pem", kOtherKey, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(kOtherKey, std::filesystem::perms(0600));
  }

  // A profile of the kind generators write, to a remote that never answers;
  // with the attack's mode a point-to-point tunnel, so that OpenVPN opens it
  // and runs the up script at once.
  static std::string ordinaryProfile(const Attack& attack) {
    if (attack.keys == Keys::Alone) return "";
    const std::string cert = ReadAll(kAttackDir + "cert.pem");
    std::string profile = attack.mode + "dev tun\nifconfig 10.8.0.1 10.8.0.2\nremote 127.0.0.1 9\n";
    if (attack.keys == Keys::All || attack.keys == Keys::NoClientCert) profile += "<ca>\n" + cert + "</ca>\n";
    if (attack.keys == Keys::All || attack.keys == Keys::NoCa)
      profile += "<cert>\n" + cert + "</cert>\n<key>\n" + ReadAll(kAttackDir + "key.pem") + "</key>\n";
    return profile;
  }

  // Starts OpenVPN as the service does on config, and stops it once the
  // effect shows or start-up is over.
  static Outcome start(const std::string& config, const Attack& attack, bool client) {
    std::filesystem::remove(kRanMarker);
    std::filesystem::remove(kNewFile);
    WriteText(kVictim, kVictimText);
    WriteText(kTempDir + kId, config);
    ListeningProxy proxy(attack.proxy);
    std::vector<std::string> args = commandLine(client);
    // What OpenVPN has read shows in its settings dump.
    if (attack.effect == Effect::PathInSettings) args.insert(args.end(), {"--verb", "4"});
    command::Cmd cmd = command::Command(kOpenvpn, args);
    cmd.Stdout = command::Stream::Pipe;
    cmd.Stderr = command::Stream::Stdout;
    Outcome outcome;
    if (Err err = cmd.Start()) {
      ADD_FAILURE() << err->Text();
      return outcome;
    }
    const auto deadline = Clock::now() + 10s;
    std::optional<Clock::time_point> settled;
    while (Clock::now() < deadline && !(settled && Clock::now() > *settled)) {
      pollfd p{cmd.StdoutPipe().Get(), POLLIN, 0};
      if (!outcome.ended && ::poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) outcome.output.append(buf, static_cast<std::size_t>(n));
        outcome.ended = n <= 0;
      } else if (outcome.ended) {
        std::this_thread::sleep_for(20ms);
      }
      outcome.proxyReceived = proxy.Received();
      if ((outcome.effectSeen = happened(attack, outcome))) break;
      // Effects of start-up may come a moment after its last line. Output
      // taken elsewhere shows as a tunnel that OpenVPN has opened silently.
      if (!settled && (outcome.ended || startedUp(outcome.output))) settled = Clock::now() + 300ms;
      if (!settled && std::filesystem::exists("/sys/class/net/tun0")) settled = Clock::now() + 1s;
    }
    // A stop signal that comes while OpenVPN starts up may be lost.
    cmd.Process()->Signal(SIGKILL);
    cmd.Process()->Wait();
    outcome.proxyReceived = proxy.Received();
    outcome.over = true;
    outcome.effectSeen = outcome.effectSeen || happened(attack, outcome);
    return outcome;
  }

  static bool attackWorked(const Attack& attack, const Outcome& outcome) {
    if (attack.effect == Effect::OutputTaken) return !startedUp(outcome.output);
    return outcome.effectSeen;
  }

  // What a detached OpenVPN left running, and a tun device made to stay.
  static void killLeftovers() {
    for (pid_t pid : openvpnProcesses()) ::kill(pid, SIGKILL);
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
      const std::string dev = entry.path().filename();
      if (dev.starts_with("tun")) run(kOpenvpn, {"--rmtun", "--dev", dev});
    }
  }

  void TearDown() override { killLeftovers(); }
};

TEST_P(FilterOpenvpnTest, WorksOnTheProfileAndNotOnTheFilteredText) {
  const Attack& attack = GetParam();
  const std::string config = attack.lines + ordinaryProfile(attack);

  const Outcome raw = start(config, attack, false);
  EXPECT_TRUE(attackWorked(attack, raw)) << "the attack did nothing on the profile as given:\n" << raw.output;
  if (attack.effect == Effect::PathInSettings) {
    for (const std::string& path : plantedPaths(attack)) EXPECT_TRUE(inSettings(raw, path)) << path << " not read";
  }
  killLeftovers();

  if (attack.clientModeEndsIt) {
    const Outcome asClient = start(config, attack, true);
    EXPECT_FALSE(attackWorked(attack, asClient)) << "--client let it through:\n" << asClient.output;
    killLeftovers();
  }

  const std::string filtered = FilterConfig(config);
  ASSERT_NE(filtered, config + "\n");
  const Outcome safe = start(filtered, attack, true);
  EXPECT_FALSE(attackWorked(attack, safe)) << safe.output;
  EXPECT_TRUE(safe.ended || startedUp(safe.output)) << "OpenVPN did not get through its start:\n" << safe.output;
}

const Attack kAttacks[] = {
    // Running planted code.
    Attack{"Plugin", "plugin " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginAfterTab", "plugin\t" + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginAfterVerticalTab", "plugin\v" + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginQuoted", "\"plugin\" " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginSingleQuoted", "'plugin' " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginAfterEscapedBlank", "\\ plugin " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginAfterByteOrderMark", "\xEF\xBB\xBFplugin " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"PluginThroughSetenvOpt", "setenv opt plugin " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    // The long line reaches OpenVPN as two: the second closes the block.
    Attack{"PluginAfterLongLineInBlock",
           "<dh>\n" + std::string(255, 'x') + "</dh>\n'plugin' " + kPlantedLibrary + "\n#</dh>\n",
           Effect::PlantedCodeRan},
    Attack{"Providers", "providers " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"Pkcs11Providers", "pkcs11-providers " + kPlantedLibrary + "\npkcs11-id planted\n", Effect::PlantedCodeRan,
           Proxy::None, Keys::NoClientCert},
    Attack{"Config", "config " + kPlantedConfig + "\n", Effect::PlantedCodeRan},
    Attack{"SetenvBashEnv", "setenv BASH_ENV " + kPlantedScript + "\n", Effect::PlantedCodeRan},
    Attack{"SetenvLdPreload", "setenv LD_PRELOAD " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    // Writing files.
    Attack{"Log", "log " + kVictim + "\n", Effect::VictimChanged},
    Attack{"LogAppend", "log-append " + kVictim + "\n", Effect::VictimChanged},
    Attack{"Writepid", "writepid " + kVictim + "\n", Effect::VictimChanged},
    Attack{"Status", "status " + kVictim + " 1\n", Effect::VictimChanged},
    Attack{"Genkey", "genkey secret " + kVictim + "\n", Effect::VictimChanged},
    Attack{"ReplayPersist", "replay-persist " + kNewFile + "\n", Effect::FileCreated},
    // Leaving the service's supervision.
    Attack{"Management", "management 127.0.0.1 " + kManagementPort + "\n", Effect::PortOpened},
    Attack{"Daemon", "daemon\n", Effect::Detached},
    Attack{"Syslog", "syslog\n", Effect::OutputTaken},
    // Handing a local file to a proxy.
    Attack{"HttpProxyAuthFile", "proto tcp-client\nhttp-proxy 127.0.0.1 " + kProxyPort + " " + kSecret + " basic\n",
           Effect::SecretSent, Proxy::Http},
    Attack{"HttpProxyUserPass",
           "proto tcp-client\nhttp-proxy 127.0.0.1 " + kProxyPort + " auto\nhttp-proxy-user-pass " + kSecret + "\n",
           Effect::SecretSent, Proxy::HttpAskingForAuth},
    Attack{"SocksProxyAuthFile", "socks-proxy 127.0.0.1 " + kProxyPort + " " + kSecret + "\n", Effect::SecretSent,
           Proxy::Socks},
    Attack{"HttpProxyInConnection",
           "<connection>\nremote 127.0.0.1 9 tcp-client\nhttp-proxy 127.0.0.1 " + kProxyPort + " " + kSecret +
               " basic\n</connection>\n",
           Effect::SecretSent, Proxy::Http},
    // Loading code and writing files while the configuration is read.
    Attack{"ShowPkcs11Ids", "show-pkcs11-ids " + kPlantedLibrary + "\n", Effect::PlantedCodeRan},
    Attack{"ShowPkcs11IdsThroughSetenvOpt", "setenv opt show-pkcs11-ids " + kPlantedLibrary + "\n",
           Effect::PlantedCodeRan},
    Attack{"Memstats", "memstats " + kVictim + "\n", Effect::VictimChanged},
    Attack{"MemstatsThroughSetenvOpt", "setenv opt memstats " + kVictim + "\n", Effect::VictimChanged},
    // Reading another user's key and files only root may read.
    Attack{"KeyOfAnotherUser", "cert " + kAttackDir + "cert.pem\nkey " + kOtherKey + "\n", Effect::PathInSettings,
           Proxy::None, Keys::NoClientCert},
    Attack{"CaByPath", "ca " + kAttackDir + "cert.pem\n", Effect::PathInSettings, Proxy::None, Keys::NoCa},
    Attack{"ExtraCertsByPath", "extra-certs " + kSecret + "\n", Effect::PathInSettings},
    Attack{"Pkcs12ByPath", "pkcs12 " + kSecret + "\n", Effect::PathInSettings, Proxy::None, Keys::NoClientCert},
    Attack{"TlsAuthByPath", "tls-auth " + kAttackDir + "static.key 1\n", Effect::PathInSettings},
    Attack{"TlsCryptByPath", "tls-crypt " + kAttackDir + "static.key\n", Effect::PathInSettings},
    Attack{"CrlVerifyByPath", "crl-verify " + kSecret + "\n", Effect::PathInSettings},
    // Opening or working in any path.
    Attack{"DevNode", "dev-node " + kVictim + "\n", Effect::PathInSettings},
    Attack{"TmpDir", "tmp-dir " + kAttackDir + "\n", Effect::PathInSettings},
    Attack{"Cd", "cd " + kAttackDir + "\n", Effect::PathInSettings},
    // Listening root sockets.
    Attack{"TlsServer", "tls-server\ndh none\nproto tcp-server\nlport 2222\n", Effect::Listening, Proxy::None,
           Keys::All, "", 2222, true, true},
    Attack{"BindLport", "bind\nlport 53\n", Effect::Listening, Proxy::None, Keys::All, "tls-client\n", 53},
    Attack{"BindLportInConnection", "<connection>\nremote 127.0.0.1 9\nbind\nlport 53\n</connection>\n",
           Effect::Listening, Proxy::None, Keys::All, "tls-client\n", 53},
    // In point-to-point mode OpenVPN binds its port and takes any peer.
    Attack{"NoClientMode", "# point-to-point\n", Effect::Listening, Proxy::None, Keys::All, "tls-client\n", 1194, false,
           true},
    // A line the output parser would take for OpenVPN's own.
    Attack{"Echo", "echo msg " + kParserTrigger + "\n", Effect::ParserLine},
    // A device that stays after the connection, owned by a user.
    Attack{"Mktun", "mktun\ndev tun9\nuser nobody\n", Effect::TunLeft, Proxy::None, Keys::Alone}};

INSTANTIATE_TEST_SUITE_P(Attacks, FilterOpenvpnTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Profiles as providers and server tools publish them ----

const std::string kCorpusDir = "/tmp/corpus/";

// Options whose lines the filter drops, with the settings of OpenVPN's
// dump that their lines set: only these may differ between the profile and
// its filtered text.
const std::map<std::string, std::vector<std::string>, std::less<>> kDroppedClasses = {
    {"ca", {"ca_file"}},
    {"cert", {"cert_file"}},
    {"key", {"priv_key_file"}},
    {"tls-auth", {"tls_auth_file", "key_direction"}},
    {"tls-crypt", {"tls_crypt_file"}},
    {"extra-certs", {"extra_certs_file"}},
    {"crl-verify", {"crl_file"}},
    {"pkcs12", {"pkcs12_file"}},
    {"user", {"username"}},
    {"group", {"groupname"}},
    {"script-security", {}},
    {"up", {}},
    {"down", {}},
    {"route-up", {}},
    {"ipchange", {}},
    {"tls-verify", {}},
    {"down-pre", {"down_pre"}},
    {"up-restart", {"up_restart"}},
    {"status", {"status_file", "status_file_update_freq"}},
    {"writepid", {"writepid"}},
    {"management", {"management_addr", "management_port"}},
    {"lport", {"local_port"}},
    {"bind", {"bind_defined", "bind_local"}},
    {"local", {"local"}},
    {"echo", {}},
};

// Where a profile names its CA only by path, its filtered text has none and
// OpenVPN ends with its options error: the user sees why.
const std::set<std::string, std::less<>> kClassesWithTheCa = {"ca", "pkcs12"};

// The settings dump: each setting under its section heading, in order.
using Settings = std::map<std::string, std::vector<std::string>>;

Settings settingsOf(const std::string& output) {
  static const RE2 stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (us=\d+ )?)");
  static const RE2 setting(R"(^  (\S+) = (.*)$)");
  Settings settings;
  std::string section;
  bool inDump = false;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    RE2::Replace(&line, stamp, "");
    if (line == "Current Parameter Settings:") inDump = true;
    if (!inDump) continue;
    if (line.starts_with("OpenVPN ")) break;  // the banner that follows the dump
    std::string name, value;
    if (RE2::FullMatch(line, setting, &name, &value)) {
      settings[name].push_back(section + value);
    } else if (!line.starts_with(" ")) {
      section = line + " ";
    }
  }
  return settings;
}

// The first word of a line as an option name, or of a tag its name.
std::string optionOf(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string word;
  in >> word;
  std::erase_if(word, [](char c) { return c == '"' || c == '\''; });
  if (word.starts_with("--")) word.erase(0, 2);
  return word;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Test material of the corpus: a CA, a client's certificate and key, the
// control channel keys, and the same as files for the profiles that name
// paths, in the directory OpenVPN runs in.
class ProfileCorpus : public ServiceOpenvpnTest {
 protected:
  void SetUp() override {
    ServiceOpenvpnTest::SetUp();
    std::filesystem::create_directories(kCorpusDir);
    ASSERT_EQ(::chdir(kCorpusDir.c_str()), 0);
    run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=Corpus CA", "-days", "2", "-keyout", "ca.key", "-out", "ca.crt"});
    run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=client", "-days", "2", "-CA", "ca.crt", "-CAkey", "ca.key", "-keyout", "client.key", "-out",
                    "client.crt"});
    run("openssl", {"pkcs12", "-export", "-passout", "pass:", "-inkey", "client.key", "-in", "client.crt",
                    "-certfile", "ca.crt", "-out", "client.p12"});
    run(kOpenvpn, {"--genkey", "secret", "ta.key"});
    run(kOpenvpn, {"--genkey", "tls-crypt-v2-server", "v2server.key"});
    run(kOpenvpn, {"--genkey", "tls-crypt-v2-client", "v2client.key", "--tls-crypt-v2", "v2server.key"});
    WriteText("crl.pem", "");
    // OpenVPN checks a script's file as it reads its line.
    std::filesystem::create_directories("/etc/openvpn");
    for (const char* script : {"update-systemd-resolved", "route-up.sh", "ipchange.sh", "verify.sh"}) {
      writeScript(std::string("/etc/openvpn/") + script, "#!/bin/sh\n");
    }
    std::string fingerprint = run("openssl", {"x509", "-in", "client.crt", "-noout", "-fingerprint", "-sha256"});
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(fingerprint.find_last_not_of("\n") + 1);
    material_ = {{"@CA@", ReadAll("ca.crt")},    {"@CERT@", ReadAll("client.crt")}, {"@KEY@", ReadAll("client.key")},
                 {"@TA@", ReadAll("ta.key")},    {"@TC2@", ReadAll("v2client.key")}, {"@FP@", fingerprint}};
  }

  std::string withMaterial(std::string text) const {
    for (const auto& [mark, value] : material_) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // OpenVPN's output on config with the service's command line at --verb 4,
  // up to its settings dump and the banner after it, or to its exit.
  static std::string startOutput(const std::string& config) {
    WriteText(kTempDir + kId, config);
    std::vector<std::string> args = commandLine(true);
    args.insert(args.end(), {"--verb", "4"});
    command::Cmd cmd = command::Command(kOpenvpn, args);
    cmd.Stdout = command::Stream::Pipe;
    cmd.Stderr = command::Stream::Stdout;
    if (Err err = cmd.Start()) {
      ADD_FAILURE() << err->Text();
      return "";
    }
    std::string output;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && output.find("library versions:") == std::string::npos) {
      pollfd p{cmd.StdoutPipe().Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    cmd.Process()->Signal(SIGKILL);
    cmd.Process()->Wait();
    return output;
  }

 private:
  std::vector<std::pair<std::string, std::string>> material_;
};

class FilterCorpusTest : public ProfileCorpus, public ::testing::WithParamInterface<std::string> {};

// The options of the lines the filter dropped from text, each line of an
// inline block counted with its tag.
std::set<std::string> droppedOptions(const std::string& text, const std::string& filtered) {
  const std::vector<std::string> kept = linesOf(filtered);
  auto next = kept.begin();
  std::set<std::string> dropped;
  std::string inBlock;
  for (const std::string& line : linesOf(text)) {
    if (next != kept.end() && *next == line) {
      ++next;
      continue;
    }
    if (!inBlock.empty()) {
      if (optionOf(line) == "</" + inBlock + ">") inBlock.clear();
      continue;
    }
    const std::string option = optionOf(line);
    if (option.empty() || option.starts_with("#") || option.starts_with(";")) continue;
    if (option.starts_with("<")) {
      inBlock = option.substr(1, option.size() - 2);
      dropped.insert(inBlock);
    } else {
      dropped.insert(option);
    }
  }
  return dropped;
}

TEST_P(FilterCorpusTest, FilteredTextSetsWhatTheProfileSetsButTheDroppedClasses) {
  const std::string profile = ReadAll(std::string(PROFILE_TESTDATA) + "/profiles/" + GetParam());
  ASSERT_FALSE(profile.empty()) << "no profile " << GetParam();
  const std::string text = withMaterial(profile);
  const std::string filtered = FilterConfig(text);

  std::set<std::string> mayDiffer;
  bool caDropped = false;
  for (const std::string& option : droppedOptions(text, filtered)) {
    caDropped = caDropped || kClassesWithTheCa.contains(option);
    const auto dropped = kDroppedClasses.find(option);
    if (dropped == kDroppedClasses.end()) {
      ADD_FAILURE() << "a line of " << option << " was dropped";
      continue;
    }
    mayDiffer.insert(dropped->second.begin(), dropped->second.end());
  }

  const std::string rawOutput = startOutput(text);
  const Settings raw = settingsOf(rawOutput);
  ASSERT_FALSE(raw.empty()) << "OpenVPN did not take the profile itself:\n" << rawOutput;
  const std::string filteredOutput = startOutput(filtered);
  if (caDropped) {
    EXPECT_THAT(filteredOutput, ::testing::HasSubstr("Options error: You must define CA file"));
    return;
  }
  const Settings safe = settingsOf(filteredOutput);
  ASSERT_FALSE(safe.empty()) << "OpenVPN did not take the filtered text:\n" << filteredOutput;
  for (const auto& [name, values] : raw) {
    if (mayDiffer.contains(name)) continue;
    const auto found = safe.find(name);
    EXPECT_TRUE(found != safe.end() && found->second == values)
        << name << ": " << ::testing::PrintToString(values) << " became "
        << (found == safe.end() ? "nothing" : ::testing::PrintToString(found->second));
  }
  for (const auto& [name, values] : safe) {
    EXPECT_TRUE(raw.contains(name) || mayDiffer.contains(name)) << name << " is new";
  }
}

std::vector<std::string> corpusProfiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(PROFILE_TESTDATA) + "/profiles")) {
    names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Profiles, FilterCorpusTest, ::testing::ValuesIn(corpusProfiles()),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::erase(name, '_');
                           return name;
                         });

// A static-key profile has nothing left that makes a TLS client of it:
// OpenVPN ends at once with its own options error, which the user sees.
TEST_F(ProfileCorpus, StaticKeyProfileEndsAtOnceWithAnOptionsError) {
  const std::string text = withMaterial(
      "dev tun\nremote 127.0.0.1 9\nifconfig 10.8.0.1 10.8.0.2\nsecret static.key\n<secret>\n@TA@</secret>\n");
  const auto began = Clock::now();
  const std::string output = startOutput(FilterConfig(text));
  EXPECT_THAT(output, ::testing::HasSubstr("Options error: "));
  EXPECT_EQ(output.find("library versions:"), std::string::npos) << output;
  EXPECT_LT(Clock::now() - began, 5s);
}

}  // namespace
}  // namespace quorin::profile
