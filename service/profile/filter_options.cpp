// The options a profile may give OpenVPN: what a TLS client needs to reach
// its server, check it, carry traffic and take routes and DNS from it, each
// with the shape its arguments must have. Anything else, known to OpenVPN or
// not, is never written: a new option of a later release stays out until it
// is judged here.
#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

using Args = std::span<const std::string>;
using Check = bool (*)(std::string_view);

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool madeOf(std::string_view s, std::string_view extra, std::size_t maxSize) {
  return !s.empty() && s.size() <= maxSize &&
         std::ranges::all_of(s, [&](char c) { return isAlnum(c) || extra.find(c) != std::string_view::npos; });
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, s) != words.end();
}

// ---- Argument shapes ----

bool number(std::string_view s) { return s.size() <= 9 && !s.empty() && std::ranges::all_of(s, isDigit); }

bool port(std::string_view s) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return number(s) && ec == std::errc() && end == s.data() + s.size() && value >= 1 && value <= 65535;
}

// A host name or address, nothing that could read as words of a message.
bool host(std::string_view s) { return madeOf(s, ".-_:", 253); }

// A network with an optional prefix length (IPv6 routes).
bool network(std::string_view s) {
  const std::size_t slash = s.find('/');
  return host(s.substr(0, slash)) && (slash == std::string_view::npos || number(s.substr(slash + 1)));
}

bool clientProto(std::string_view s) {
  return oneOf(s, {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"});
}

bool devName(std::string_view s) {
  for (std::string_view kind : {"utun", "tun", "tap"}) {
    if (s.starts_with(kind)) {
      const std::string_view unit = s.substr(kind.size());
      return unit.empty() || number(unit);
    }
  }
  return false;
}

// Cipher, digest, group and version names and OpenSSL's cipher strings.
bool algorithm(std::string_view s) { return madeOf(s, "-_.:+!@=", 1024); }

bool hexBytes(std::string_view s) {
  return madeOf(s, ":", 1024) && std::ranges::all_of(s, [](char c) {
           return isDigit(c) || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Free text, which OpenVPN may print (a prompt, a subject it failed to
// match): printable, and without the apostrophe of "Can't assign requested
// address", on which the output parser restarts every connection.
bool text(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return c >= ' ' && c <= '~' && std::string_view("'\"\\").find(c) == std::string_view::npos;
  });
}

bool anyValue(std::string_view) { return true; }
bool providerName(std::string_view s) { return madeOf(s, "-_", 64); }
bool optionNameArg(std::string_view s) { return madeOf(s, "-", 64); }

bool retryCount(std::string_view s) { return number(s) || s == "infinite"; }
bool mtuMode(std::string_view s) { return oneOf(s, {"mtu", "fixed"}); }
bool gatewayFlag(std::string_view s) {
  return oneOf(s, {"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv4", "!ipv4",
                   "ipv6", "!ipv6"});
}
bool dhcpOptionType(std::string_view s) {
  return oneOf(s, {"DOMAIN", "ADAPTER_DOMAIN_SUFFIX", "DOMAIN-SEARCH", "DOMAIN-ROUTE", "DNS", "DNS6", "NTP", "NBDD",
                   "WINS", "NBT", "NBS", "DISABLE-NBT", "PROXY_HTTP"});
}

// ---- The table ----

// Where a line of the option may stand.
enum class Where { File, Anywhere };  // Anywhere: also inside <connection>

struct Rule {
  std::string_view name;
  std::size_t minArgs = 0;
  std::array<Check, 4> args{};  // one check per argument, in order
  Check rest = nullptr;         // any number of further arguments
  Where where = Where::File;
};

constexpr Rule flag(std::string_view name, Where where = Where::File) { return {name, 0, {}, nullptr, where}; }

const Rule kRules[] = {
    // Client mode, device and transport.
    flag("client"), flag("tls-client"), flag("pull"),
    {"dev", 1, {devName}},
    {"dev-type", 1, {[](std::string_view s) { return oneOf(s, {"tun", "tap"}); }}},
    {"proto", 1, {clientProto}, nullptr, Where::Anywhere},
    {"remote", 1, {host, port, clientProto}, nullptr, Where::Anywhere},
    flag("remote-random"), flag("remote-random-hostname"),
    {"resolv-retry", 1, {retryCount}},
    flag("nobind", Where::Anywhere), flag("float", Where::Anywhere),
    {"port", 1, {port}, nullptr, Where::Anywhere},
    {"rport", 1, {port}, nullptr, Where::Anywhere},
    {"connect-retry", 1, {number, number}, nullptr, Where::Anywhere},
    {"connect-retry-max", 1, {number}, nullptr, Where::Anywhere},
    {"connect-timeout", 1, {number}, nullptr, Where::Anywhere},
    {"server-poll-timeout", 1, {number}},
    {"explicit-exit-notify", 0, {number}, nullptr, Where::Anywhere},
    // MTU and buffers.
    {"tun-mtu", 1, {number}, nullptr, Where::Anywhere},
    {"tun-mtu-extra", 1, {number}, nullptr, Where::Anywhere},
    {"tun-max-mtu", 1, {number}},
    {"link-mtu", 1, {number}, nullptr, Where::Anywhere},
    {"mssfix", 0, {number, mtuMode}, nullptr, Where::Anywhere},
    {"fragment", 1, {number, mtuMode}, nullptr, Where::Anywhere},
    {"mtu-disc", 1, {[](std::string_view s) { return oneOf(s, {"no", "maybe", "yes"}); }}, nullptr, Where::Anywhere},
    {"max-packet-size", 1, {number}},
    {"sndbuf", 1, {number}}, {"rcvbuf", 1, {number}}, {"txqueuelen", 1, {number}},
    {"tcp-queue-limit", 1, {number}}, {"bcast-buffers", 1, {number}},
    flag("tcp-nodelay"), flag("fast-io"), flag("mtu-test"),
    flag("persist-key"), flag("persist-tun"), flag("persist-local-ip"), flag("persist-remote-ip"),
    // Timers, logging level.
    {"ping", 1, {number}}, {"ping-restart", 1, {number}}, {"ping-exit", 1, {number}}, flag("ping-timer-rem"),
    {"keepalive", 2, {number, number}},
    {"inactive", 1, {number, number}},
    {"reneg-sec", 1, {number, number}}, {"reneg-bytes", 1, {number}}, {"reneg-pkts", 1, {number}},
    {"hand-window", 1, {number}}, {"tran-window", 1, {number}}, {"tls-timeout", 1, {number}},
    {"replay-window", 1, {number, number}}, flag("mute-replay-warnings"),
    {"session-timeout", 1, {number}}, flag("tls-exit"),
    {"verb", 1, {number}}, {"mute", 1, {number}},
    // TLS, ciphers, the server's identity, credentials.
    {"cipher", 1, {algorithm}}, {"data-ciphers", 1, {algorithm}}, {"data-ciphers-fallback", 1, {algorithm}},
    {"ncp-ciphers", 1, {algorithm}}, {"auth", 1, {algorithm}},
    {"tls-cipher", 1, {algorithm}}, {"tls-ciphersuites", 1, {algorithm}}, {"tls-groups", 1, {algorithm}},
    {"ecdh-curve", 1, {algorithm}},
    {"tls-version-min", 1, {algorithm, [](std::string_view s) { return s == "or-highest"; }}},
    {"tls-version-max", 1, {algorithm}},
    {"tls-cert-profile", 1,
     {[](std::string_view s) { return oneOf(s, {"legacy", "preferred", "suiteb", "insecure"}); }}},
    {"key-direction", 1, {[](std::string_view s) { return oneOf(s, {"0", "1"}); }}, nullptr, Where::Anywhere},
    {"remote-cert-tls", 1, {[](std::string_view s) { return s == "server"; }}},
    {"ns-cert-type", 1, {[](std::string_view s) { return s == "server"; }}},
    {"remote-cert-ku", 1, {hexBytes}, hexBytes},
    {"remote-cert-eku", 1, {text}},
    {"verify-x509-name", 1, {text, [](std::string_view s) { return oneOf(s, {"subject", "name", "name-prefix"}); }}},
    // Values only: their file forms are inline blocks (see the block list).
    {"verify-hash", 1, {hexBytes, [](std::string_view s) { return oneOf(s, {"SHA1", "SHA256"}); }}},
    {"peer-fingerprint", 1, {hexBytes}},
    flag("auth-nocache"),
    {"auth-retry", 1, {[](std::string_view s) { return oneOf(s, {"none", "nointeract", "interact"}); }}},
    {"static-challenge", 2, {text, [](std::string_view s) { return oneOf(s, {"0", "1"}); }}},
    // Without a file: OpenVPN then takes the service's credentials file.
    flag("auth-user-pass"),
    {"providers", 1, {providerName}, providerName},
    {"comp-lzo", 0, {[](std::string_view s) { return oneOf(s, {"yes", "no", "adaptive"}); }}},
    {"compress", 0, {[](std::string_view s) { return oneOf(s, {"lzo", "lz4", "lz4-v2", "stub", "stub-v2"}); }}},
    {"allow-compression", 1, {[](std::string_view s) { return oneOf(s, {"yes", "no", "asym"}); }}},
    flag("comp-noadapt"),
    // Routes and DNS.
    {"route", 1, {host, host, host, number}},
    {"route-ipv6", 1, {network, host, number}},
    {"route-gateway", 1, {host}},
    {"route-ipv6-gateway", 1, {host}},
    {"route-metric", 1, {number}},
    {"route-delay", 0, {number, number}},
    flag("route-nopull"), flag("route-noexec"),
    {"redirect-gateway", 0, {}, gatewayFlag},
    {"redirect-private", 0, {}, gatewayFlag},
    flag("block-ipv6"),
    {"pull-filter", 2, {[](std::string_view s) { return oneOf(s, {"accept", "ignore", "reject"}); }, text}},
    flag("allow-pull-fqdn"),
    {"topology", 1, {[](std::string_view s) { return oneOf(s, {"net30", "p2p", "subnet"}); }}},
    {"dhcp-option", 1, {dhcpOptionType, host, host}},
    // Windows only, carried by profiles written for every platform.
    flag("block-outside-dns"), flag("register-dns"), flag("dhcp-renew"), flag("dhcp-release"),
    {"ip-win32", 1, {[](std::string_view s) {
                       return oneOf(s, {"manual", "netsh", "ipapi", "dynamic", "adaptive"});
                     }, number, number}},
    {"route-method", 1, {[](std::string_view s) { return oneOf(s, {"adaptive", "ipapi", "exe"}); }}},
    {"tap-sleep", 1, {number}},
    {"windows-driver", 1, {[](std::string_view s) { return oneOf(s, {"tap-windows6", "wintun", "ovpn-dco"}); }}},
    // Proxies, without a file of credentials.
    {"http-proxy", 1, {host, port, [](std::string_view s) { return oneOf(s, {"auto", "auto-nct"}); },
                       [](std::string_view s) { return oneOf(s, {"none", "basic", "ntlm", "ntlm2", "digest"}); }},
     nullptr, Where::Anywhere},
    {"http-proxy-option", 1, {[](std::string_view s) { return oneOf(s, {"VERSION", "AGENT", "CUSTOM-HEADER"}); },
                              text, text},
     nullptr, Where::Anywhere},
    flag("http-proxy-user-pass"),
    {"socks-proxy", 1, {host, port}, nullptr, Where::Anywhere},
    flag("socks-proxy-retry"),
    // setenv has a judgement of its own (below).
    {"setenv", 1, {}, anyValue},
    {"ignore-unknown-option", 1, {optionNameArg}, optionNameArg},
    flag("push-peer-info"),
};

const std::unordered_map<std::string_view, const Rule*>& rules() {
  static const auto* byName = [] {
    auto* map = new std::unordered_map<std::string_view, const Rule*>;
    for (const Rule& rule : kRules) map->emplace(rule.name, &rule);
    return map;
  }();
  return *byName;
}

bool fits(const Rule& rule, Args args) {
  const std::size_t fixed = std::ranges::count_if(rule.args, [](Check c) { return c != nullptr; });
  if (args.size() < rule.minArgs || (!rule.rest && args.size() > fixed)) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Check check = i < fixed ? rule.args[i] : rule.rest;
    if (!check(args[i])) return false;
  }
  return true;
}

// Script variables that OpenVPN itself or profile generators set harmlessly.
constexpr std::string_view kHarmlessVariables[] = {
    "FORWARD_COMPATIBLE", "PUSH_PEER_INFO", "SERVER_POLL_TIMEOUT", "REMOTE_RANDOM_HOSTNAME",
    "CLIENT_CERT", "FRIENDLY_NAME", "ALLOW_PASSWORD_SAVE", "GENERIC_CONFIG"};

bool harmlessVariable(std::string_view name) {
  if (std::ranges::find(kHarmlessVariables, name) != std::end(kHarmlessVariables)) return true;
  return (name.starts_with("UV_") || name.starts_with("IV_")) && madeOf(name, "_", 256);
}

// Inline blocks of key material and credentials; inside <connection>
// OpenVPN reads only the control channel keys.
constexpr std::string_view kDataBlocks[] = {"ca", "cert", "key", "extra-certs", "pkcs12", "tls-auth", "tls-crypt",
                                            "tls-crypt-v2", "crl-verify", "peer-fingerprint", "verify-hash",
                                            "auth-user-pass", "http-proxy-user-pass"};
constexpr std::string_view kConnectionDataBlocks[] = {"tls-auth", "tls-crypt", "tls-crypt-v2"};

}  // namespace

std::string_view OptionName(std::string_view first) {
  if (first.size() >= 3 && first.starts_with("--")) first.remove_prefix(2);
  return first;
}

bool AllowedOptionName(std::string_view name) { return rules().contains(name); }

bool AllowedOption(std::span<const std::string> tokens, bool inConnection) {
  const auto found = rules().find(OptionName(tokens.front()));
  if (found == rules().end()) return false;
  const Rule& rule = *found->second;
  if (inConnection && rule.where != Where::Anywhere) return false;
  const Args args = tokens.subspan(1);
  if (!fits(rule, args)) return false;
  if (rule.name != "setenv") return true;
  // OpenVPN reads "setenv opt X ..." as the option X.
  if (args[0] == "opt") {
    return args.size() >= 2 && OptionName(args[1]) != "setenv" && AllowedOption(args.subspan(1), false);
  }
  return args.size() <= 2 && harmlessVariable(args[0]);
}

bool AllowedDataBlock(std::string_view tag, bool inConnection) {
  const std::span<const std::string_view> blocks =
      inConnection ? std::span<const std::string_view>(kConnectionDataBlocks) : kDataBlocks;
  return std::ranges::find(blocks, tag) != blocks.end();
}

}  // namespace quorin::profile
