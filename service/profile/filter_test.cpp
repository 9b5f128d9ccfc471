#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/profile/profile.h"

namespace quorin::profile {
namespace {

using namespace std::string_literals;

struct LineCase {
  std::string line;
  bool kept;
};

void expectFiltered(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(FilterConfig(c.line), c.kept ? c.line + "\n" : "");
  }
}

TEST(FilterLineTest, Decoration) {
  expectFiltered({{"up /x.sh", false},
                  {"#up /x.sh", false},
                  {"--up /x.sh", false},
                  {"(up /x.sh)", false},
                  {"up /x.sh;", false},
                  {"up /x.sh\r", false},
                  {"\xC2\xA0up /x.sh", false},
                  {"# up /x.sh", true},
                  {"; plugin /x.so", true},
                  {"up-delay 5", false},
                  {"log-append x", false},
                  {"setenv X script-security", false},
                  {"# never raise script-security", false},
                  {"verb 3\r", true}});
}

// What OpenVPN reads as the option name, however it is spelt.
TEST(FilterLineTest, Tokens) {
  expectFiltered({{"up", false},
                  {"up\t/x.sh", false},
                  {"Up /x.sh", false},
                  {"PLUGIN /x.so", false},
                  {"plugin\v/x.so", false},
                  {"plugin\f/x.so", false},
                  {"\"plugin\" /x.so", false},
                  {"'plugin' /x.so", false},
                  {"\\ plugin /x.so", false},
                  {"\\\tplugin /x.so", false},
                  {"\"plug\"in /x.so", false},
                  {"\"cli\"ent", false},
                  {"---plugin /x.so", false},
                  {"--client", true},
                  {"--", false},
                  {"verb 3 # plugin /x.so", true},
                  {"verb 3 ;plugin /x.so", true},
                  {"setenv FRIENDLY_NAME vpn#1", true},
                  {"remote \"vpn.example.com\" 1194", true},
                  {"remote 'vpn.example.com' '1194'", true},
                  {"setenv FRIENDLY_NAME 'vpn \\ example'", true},
                  {"setenv FRIENDLY_NAME vpn\\ example", true},
                  {"setenv FRIENDLY_NAME vpn\\\"x", true},
                  {"setenv FRIENDLY_NAME vpn\\\\x", true},
                  {"setenv FRIENDLY_NAME vpn\\x", false},
                  {"ca C:\\keys\\ca.crt", false},
                  {"remote \"vpn.example.com 1194", false},
                  {"remote 'vpn.example.com 1194", false},
                  {"setenv FRIENDLY_NAME vpn\\", true},
                  {"plugin\0/x.so"s, false},
                  {"# "s + std::string(252, 'x'), true},
                  {"# "s + std::string(253, 'x'), false}});
}

TEST(FilterLineTest, Options) {
  expectFiltered({{"plugin /x.so", false},
                  {"engine dynamic", false},
                  {"pkcs11-providers /x.so", false},
                  {"config /x.conf", false},
                  {"learn-address /x.sh", false},
                  {"client-connect /x.sh", false},
                  {"client-disconnect /x.sh", false},
                  {"client-crresponse /x.sh", false},
                  {"auth-user-pass-verify /x.sh via-env", false},
                  {"tls-crypt-v2-verify /x.sh", false},
                  {"tls-verify /x.sh", false},
                  {"ipchange /x.sh", false},
                  {"route-up /x.sh", false},
                  {"route-pre-down /x.sh", false},
                  {"down /x.sh", false},
                  {"iproute /x", false},
                  {"dns-updown /x.sh", false},
                  {"script-security 3", false},
                  {"log /etc/passwd", false},
                  {"syslog", false},
                  {"writepid /etc/passwd", false},
                  {"status /etc/passwd 1", false},
                  {"replay-persist /etc/passwd", false},
                  {"ifconfig-pool-persist /etc/passwd", false},
                  {"tls-export-cert /etc", false},
                  {"port-share 127.0.0.1 22", false},
                  {"genkey secret /etc/passwd", false},
                  {"daemon", false},
                  {"chroot /var/empty", false},
                  {"management 127.0.0.1 7505", false},
                  {"management-hold", false},
                  {"management-client-auth", false},
                  {"providers legacy default", true},
                  {"providers fips_1-x", true},
                  {"providers /x.so", false},
                  {"providers legacy ./x", false},
                  {"auth-user-pass", true},
                  {"auth-user-pass /etc/shadow", false},
                  {"http-proxy-user-pass", true},
                  {"http-proxy-user-pass /etc/shadow", false},
                  {"http-proxy proxy.example.com 8080", true},
                  {"http-proxy proxy.example.com 8080 auto", true},
                  {"http-proxy proxy.example.com 8080 auto-nct ntlm", true},
                  {"http-proxy proxy.example.com 8080 /etc/shadow basic", false},
                  {"http-proxy proxy.example.com 8080 AUTO", false},
                  {"socks-proxy proxy.example.com 1080", true},
                  {"socks-proxy proxy.example.com 1080 /etc/shadow", false},
                  // Loading code, writing or reading files, other users' keys.
                  {"show-pkcs11-ids /x.so", false},
                  {"pkcs11-id planted", false},
                  {"memstats /root/file", false},
                  {"ca /tmp/quorin/other", false},
                  {"cert /tmp/quorin/other", false},
                  {"key /tmp/quorin/other", false},
                  {"extra-certs /etc/shadow", false},
                  {"pkcs12 /tmp/quorin/other.p12", false},
                  {"tls-auth /etc/shadow 1", false},
                  {"tls-crypt /etc/shadow", false},
                  {"tls-crypt-v2 /etc/shadow", false},
                  {"crl-verify /etc dir", false},
                  {"capath /etc", false},
                  {"secret /etc/shadow", false},
                  {"askpass /etc/shadow", false},
                  {"askpass", false},
                  {"dh /etc/shadow", false},
                  {"dh none", false},
                  {"dev-node /etc/passwd", false},
                  {"tmp-dir /etc", false},
                  {"cd /root", false},
                  // Listening, serving, modes other than a TLS client.
                  {"tls-server", false},
                  {"mode server", false},
                  {"server 10.8.0.0 255.255.255.0", false},
                  {"server-ipv6 2001:db8::/64", false},
                  {"lport 2222", false},
                  {"bind", false},
                  {"local 127.0.0.1", false},
                  {"ifconfig 10.8.0.1 10.8.0.2", false},
                  {"mktun", false},
                  {"rmtun", false},
                  {"user nobody", false},
                  {"group nogroup", false},
                  {"echo msg Can't assign requested address (code=49)", false},
                  {"suppress-timestamps", false},
                  {"machine-readable-output", false},
                  {"no-replay", false},
                  // Unknown to OpenVPN 2.6, or to any release.
                  {"http-proxy-retry", false},
                  {"dns-updown force", false},
                  {"frobnicate", false},
                  // A client's options.
                  {"client", true},
                  {"tls-client", true},
                  {"pull", true},
                  {"remote vpn.example.com 1194 udp", true},
                  {"auth-nocache", true},
                  {"ignore-unknown-option block-outside-dns", true},
                  {"ignore-unknown-option block-outside-dns register-dns", true},
                  {"ignore-unknown-option /x.so", false},
                  {"remote-cert-tls server", true},
                  {"remote-cert-tls client", false},
                  {"verify-x509-name 'C=DE, O=Example, CN=vpn.example.com' subject", true},
                  {"verify-x509-name \"Can't assign requested address (code=49)\"", false},
                  {"verify-x509-name \"O=Example (UK) Ltd\" subject", true},
                  {"static-challenge \"Enter your one-time code\" 1", true},
                  {"static-challenge \"Can't assign requested address (code=49)\" 1", false},
                  {"pull-filter ignore \"dhcp-option DNS6\"", true},
                  {"pull-filter ignore", false},
                  {"redirect-gateway def1 bypass-dhcp", true},
                  {"redirect-gateway def1 /x", false},
                  {"dhcp-option DNS 10.8.0.1", true},
                  {"dhcp-option DOMAIN vpn.example.com", true},
                  {"dhcp-option SCRIPT /x.sh", false},
                  {"route 10.0.0.0 255.0.0.0 vpn_gateway 10", true},
                  {"route-ipv6 2000::/3", true},
                  {"route-ipv6 2000::/x", false},
                  {"tls-cipher TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256:DEFAULT:!EXP:@SECLEVEL=1", true},
                  {"tls-cipher ../x", false},
                  {"peer-fingerprint AB:CD:EF:01", true},
                  {"peer-fingerprint /etc/shadow", false},
                  {"verify-hash AB:CD:EF:01 SHA256", true},
                  {"http-proxy-option AGENT \"Mozilla/5.0 (X11; Linux)\"", true},
                  {"http-proxy-option AGENT \"Can't assign requested address (code=49)\"", false},
                  {"http-proxy-option VERSION 1.1", true},
                  {"http-proxy-option EXEC /x.sh", false},
                  {"block-outside-dns", true},
                  {"push-peer-info", true},
                  {"", true},
                  {" \t ", true}});
}

// Arguments are kept only in the shape their option takes: a line that
// does not fit goes whole.
TEST(FilterLineTest, ArgumentShapes) {
  expectFiltered({{"remote vpn.example.com", true},
                  {"remote 203.0.113.5 1194", true},
                  {"remote 2001:db8::1 1194 udp6", true},
                  {"remote vpn_1.example-net.com 443 tcp-client", true},
                  {"remote vpn.example.com 1194 udp extra", false},
                  {"remote vpn.example.com 0", false},
                  {"remote vpn.example.com 65535", true},
                  {"remote vpn.example.com 65536", false},
                  {"remote vpn.example.com 1194x", false},
                  {"remote vpn.example.com -1", false},
                  {"remote vpn.example.com 1194 tcp-server", false},
                  {"remote vpn.example.com 1194 UDP", false},
                  {"remote \"Can't assign requested address (code=49)\"", false},
                  {"remote 'vpn example.com'", false},
                  {"remote vpn.example.com/x", false},
                  {"remote \"\"", false},
                  {"remote " + std::string(247, 'a'), true},
                  {"remote " + std::string(248, 'a'), false},  // OpenVPN would read two lines
                  {"remote", false},
                  {"proto udp", true},
                  {"proto tcp6-client", true},
                  {"proto tcp-server", false},
                  {"proto tcp4-server", false},
                  {"port 1194", true},
                  {"port 0", false},
                  {"port http", false},
                  {"dev tun", true},
                  {"dev tun0", true},
                  {"dev tap3", true},
                  {"dev utun12", true},
                  {"dev tun9x", false},
                  {"dev null", false},
                  {"dev lo", false},
                  {"dev ../tun", false},
                  {"dev-type tun", true},
                  {"dev-type null", false},
                  {"verb 3", true},
                  {"verb three", false},
                  {"verb 3 4", false},
                  {"verb", false},
                  {"keepalive 10 60", true},
                  {"keepalive 10", false},
                  {"keepalive 10 6O", false},
                  {"mute 1234567890", false},
                  {"resolv-retry infinite", true},
                  {"resolv-retry 30", true},
                  {"resolv-retry forever", false},
                  {"explicit-exit-notify", true},
                  {"explicit-exit-notify 2", true},
                  {"mssfix 1400 mtu", true},
                  {"mssfix 1400 always", false},
                  {"client extra", false},
                  {"nobind 1", false},
                  {"auth-retry nointeract", true},
                  {"auth-retry sometimes", false},
                  {"providers legacy default", true},
                  {"providers legacy default fips_x", true},
                  {"compress lz4-v2", true},
                  {"compress bzip2", false}});
}

TEST(FilterLineTest, Setenv) {
  expectFiltered({{"setenv opt block-outside-dns", true},
                  {"setenv opt verb 3", true},
                  {"setenv opt plugin /x.so", false},
                  {"setenv opt setenv opt up /x.sh", false},
                  {"setenv opt setenv BASH_ENV /x.sh", false},
                  {"setenv OPT plugin /x.so", false},
                  {"setenv opt", false},
                  {"setenv", false},
                  {"setenv BASH_ENV /x.sh", false},
                  {"setenv LD_PRELOAD /x.so", false},
                  {"setenv PATH /tmp", false},
                  {"setenv FORWARD_COMPATIBLE 1", true},
                  {"setenv PUSH_PEER_INFO", true},
                  {"setenv SERVER_POLL_TIMEOUT 4", true},
                  {"setenv REMOTE_RANDOM_HOSTNAME", true},
                  {"setenv CLIENT_CERT 0", true},
                  {"setenv FRIENDLY_NAME \"Work VPN\"", true},
                  {"setenv ALLOW_PASSWORD_SAVE 0", true},
                  {"setenv GENERIC_CONFIG 1", true},
                  {"setenv UV_DEVICE_ID 42", true},
                  {"setenv IV_GUI_VER \"client 1.0\"", true},
                  {"setenv UV_A-B 1", false},
                  {"setenv forward_compatible 1", false},
                  {"setenv FRIENDLY_NAME a b", false},
                  {"setenv opt remote vpn.example.com 1194", true},
                  {"setenv opt remote 'vpn example.com'", false},
                  {"setenv opt show-pkcs11-ids /x.so", false},
                  {"setenv opt memstats /root/file", false},
                  {"setenv opt lport 53", false},
                  {"setenv opt register-dns", true},
                  {"setenv opt --block-outside-dns", true},
                  {"setenv-safe BASH_ENV /x.sh", false}});
}

TEST(FilterConfigTest, LineFeedsAsTheTextHasThem) {
  EXPECT_EQ(FilterConfig(""), "\n");
  EXPECT_EQ(FilterConfig("verb 3\n"), "verb 3\n\n");
  EXPECT_EQ(FilterConfig("client\nup /x.sh\nverb 3"), "client\nverb 3\n");
  EXPECT_EQ(FilterConfig("\n\n"), "\n\n\n");
}

TEST(FilterConfigTest, ByteOrderMarkOnlyAtTheStart) {
  EXPECT_EQ(FilterConfig("\xEF\xBB\xBFplugin /x.so\nclient"), "client\n");
  EXPECT_EQ(FilterConfig("\xEF\xBB\xBF"
                         "client\nverb 3"),
            "\xEF\xBB\xBF"
            "client\nverb 3\n");
  // OpenVPN skips it only there; elsewhere it is part of an unknown option name.
  EXPECT_EQ(FilterConfig("client\n\xEF\xBB\xBF"
                         "client"),
            "client\n");
  // Where the lines before it are dropped, it starts the written text.
  EXPECT_EQ(FilterConfig("plugin /x.so\n\xEF\xBB\xBFplugin /x.so\nclient"), "client\n");
}

struct TextCase {
  const char* name;
  std::string data;
  std::string filtered;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class FilterTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(FilterTextTest, WritesWhatIsSafe) { EXPECT_EQ(FilterConfig(GetParam().data), GetParam().filtered); }

std::string caseName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Blocks, FilterTextTest,
    ::testing::Values(
        TextCase{"DataBlockIsNotJudged", "<ca>\nplugin\t/x.so\n</ca>\nplugin\t/x.so\n",
                 "<ca>\nplugin\t/x.so\n</ca>\n\n"},
        TextCase{"DataBlockClosesAfterWhiteSpace", "<key>\nx\n \t\r</key>\nplugin\t/x.so\nverb 3",
                 "<key>\nx\n \t\r</key>\nverb 3\n"},
        TextCase{"OtherBlocksDroppedWhole", "<plugin>\n/x.so\n</plugin>\n<script>\nrm -rf /\n</script> x\nverb 3",
                 "verb 3\n"},
        TextCase{"UnclosedBlockDropsTheRest", "verb 3\n<plugin>\n/x.so\nclient", "verb 3\n"},
        TextCase{
            "SpeltBlockOpeners",
            "--<plugin>\n/x.so\n</plugin>\n'<plugin>'\n/x.so\n</plugin>\n<plugin> # comment\n/x.so\n</plugin>\nverb 3",
            "verb 3\n"},
        TextCase{"TwoTokensOpenNoBlock", "<ca> x\nplugin\t/x.so\nverb 3", "verb 3\n"},
        TextCase{"KeyMaterialInlineOnly",
                 "<ca>\nx\n</ca>\n<dh>\nx\n</dh>\n<secret>\nx\n</secret>\n<auth-gen-token-secret>\nx\n"
                 "</auth-gen-token-secret>\n<tls-crypt-v2>\nx\n</tls-crypt-v2>\n",
                 "<ca>\nx\n</ca>\n<tls-crypt-v2>\nx\n</tls-crypt-v2>\n\n"},
        TextCase{"TagsAsOpenvpnSpellsThem", "<CA>\nx\n</CA>\n<Connection>\nremote a\n</Connection>\nverb 3",
                 "verb 3\n"},
        // OpenVPN reads a stray closing tag as the opening tag of a block.
        TextCase{"StrayClosingTagOpens", "verb 3\n</ca>\nplugin\t/x.so\n<//ca>\nverb 4", "verb 3\nverb 4\n"},
        // A dropped closing line leaves OpenVPN inside the block it was reading.
        TextCase{"DroppedClosingLine", "<ca>\nx\n</ca> script-security\n<key>\n</ca>\nplugin\t/x.so\n</key>",
                 "<ca>\nx\n<key>\n</ca>\n"},
        TextCase{"LongLineInBlockDropped", "<ca>\n" + std::string(255, 'x') + "\n</ca>\nverb 3",
                 "<ca>\n</ca>\nverb 3\n"},
        TextCase{"ConnectionLinesAreOptions",
                 "<connection>\nremote a.example.com 1194\nhttp-proxy p 8080 /etc/shadow basic\n"
                 "'plugin' /x.so\n</connection>\nverb 3",
                 "<connection>\nremote a.example.com 1194\n</connection>\nverb 3\n"},
        TextCase{"ConnectionEndsInsideItsDataBlock",
                 "<connection>\n<tls-auth>\n</connection>\nplugin\t/x.so\n</tls-auth>\n",
                 "<connection>\n<tls-auth>\n</connection>\n"},
        // Inside a connection only its own options: OpenVPN binds nothing
        // fixed, and rejects what does not belong there.
        TextCase{"ConnectionHoldsConnectionOptionsOnly",
                 "<connection>\nremote a.example.com 1194 udp\nbind\nlport 53\nlocal 127.0.0.1\nnobind\n"
                 "verb 3\nsetenv opt block-outside-dns\n<ca>\nx\n</ca>\n<tls-crypt>\nx\n</tls-crypt>\n"
                 "</connection>\n",
                 "<connection>\nremote a.example.com 1194 udp\nnobind\n<tls-crypt>\nx\n</tls-crypt>\n"
                 "</connection>\n\n"},
        TextCase{"DroppedBlockInConnectionHoldsItsCloser",
                 "<connection>\n<plugin>\n</connection>\n</plugin>\nremote b.example.com\n</connection>",
                 "<connection>\nremote b.example.com\n</connection>\n"},
        TextCase{"NestedConnectionDropped",
                 "<connection>\n<connection>\nremote a\n</connection>\nremote b\n</connection>",
                 "<connection>\nremote b\n</connection>\n"}),
    caseName);

// Profiles as generators write them pass whole and unchanged.
const std::string kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdzCCAR2gAwIBAgIUJ2y2e1kq0b6Zf8s9mQ3vVw0Qb3AwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGdnBuLWNhMB4XDTI2MDEwMTAwMDAwMFoXDTM2MDEwMTAwMDAw\n"
    "-----END CERTIFICATE-----\n";
const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgq+/=Zx9w3Lr0p1kF\n"
    "-----END PRIVATE KEY-----\n";
const std::string kStaticKey =
    "#\n# 2048 bit OpenVPN static key\n#\n"
    "-----BEGIN OpenVPN Static key V1-----\n"
    "e3c1b2a4f5d6e7f8091a2b3c4d5e6f70\n"
    "-----END OpenVPN Static key V1-----\n";

const std::string kProfile =
    "# Work VPN, generated\n"
    "setenv UV_ID 6a1f0c\n"
    "setenv UV_NAME \"silent-river\"\n"
    "client\n"
    "dev tun\n"
    "dev-type tun\n"
    "<connection>\n"
    "remote vpn1.example.com 1194 udp\n"
    "http-proxy proxy.example.com 8080 auto\n"
    "</connection>\n"
    "<connection>\n"
    "remote vpn2.example.com 443 tcp-client\n"
    "socks-proxy 127.0.0.1 1080\n"
    "</connection>\n"
    "nobind\n"
    "persist-key\n"
    "persist-tun\n"
    "; the server picks the cipher\n"
    "data-ciphers AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305\n"
    "providers legacy default\n"
    "setenv opt block-outside-dns\n"
    "ignore-unknown-option ncp-ciphers\n"
    "remote-cert-tls server\n"
    "verify-x509-name vpn.example.com name\n"
    "auth-user-pass\n"
    "auth-nocache\n"
    "reneg-sec 2592000\n"
    "key-direction 1\n"
    "verb 2\n"
    "mute 3\n"
    "<ca>\n" +
    kCert +
    "</ca>\n"
    "<cert>\n" +
    kCert +
    "</cert>\n"
    "<key>\n" +
    kKey +
    "</key>\n"
    "<tls-crypt>\n" +
    kStaticKey +
    "</tls-crypt>\n"
    "<peer-fingerprint>\n"
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\n"
    "</peer-fingerprint>\n";

std::string withCrlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\r\n" : std::string(1, c);
  return out;
}

TEST(FilterConfigTest, OrdinaryProfilesPassUnchanged) {
  EXPECT_EQ(FilterConfig(kProfile), kProfile + "\n");
  EXPECT_EQ(FilterConfig(withCrlf(kProfile)), withCrlf(kProfile) + "\n");
  const std::string noFinalLineFeed = kProfile.substr(0, kProfile.size() - 1);
  EXPECT_EQ(FilterConfig("\xEF\xBB\xBF" + noFinalLineFeed), "\xEF\xBB\xBF" + kProfile);
}

TEST(FilterConfigTest, OnlyTheHarmfulLinesOfAProfileGo) {
  std::string data = "plugin /x.so\nuser nobody\ngroup nogroup\nca /etc/ssl/ca.pem\nlport 53\n" + kProfile +
                     "setenv BASH_ENV /x.sh\r\n";
  data.replace(data.find("nobind\n"), 0, "<connection>\nremote vpn3.example.com\nplugin\t/x.so\n</connection>\n");
  std::string filtered = kProfile;
  filtered.replace(filtered.find("nobind\n"), 0, "<connection>\nremote vpn3.example.com\n</connection>\n");
  EXPECT_EQ(FilterConfig(data), filtered + "\n");
}

}  // namespace
}  // namespace quorin::profile
