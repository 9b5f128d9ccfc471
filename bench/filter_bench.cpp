// The configuration filter on a profile of the usual size (options, two
// connection blocks, inline certificates and keys), beside a plain copy of
// the same text line by line: the ratio is what judging each line costs.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "service/profile/profile.h"

namespace quorin::profile {
namespace {

// Each body line is one letter repeated 64 times, running from A to Z and then from A again: 28
// lines end with a line of B.
std::string pemBlock(const std::string& tag, const std::string& label, int lines) {
  std::string block = "<" + tag + ">\n-----BEGIN " + label + "-----\n";
  for (int i = 0; i < lines; ++i) {
    block += std::string(64, static_cast<char>('A' + i % 26)) + "\n";
  }
  return block + "-----END " + label + "-----\n</" + tag + ">\n";
}

std::string typicalProfile() {
  std::string profile =
      "# generated profile\nsetenv UV_ID 6a1f0c\nsetenv UV_NAME \"silent-river\"\nclient\ndev tun\n"
      "<connection>\nremote vpn1.example.com 1194 udp\n</connection>\n"
      "<connection>\nremote vpn2.example.com 443 tcp-client\nhttp-proxy proxy.example.com 8080 auto\n</connection>\n"
      "nobind\npersist-key\npersist-tun\nremote-cert-tls server\nverify-x509-name vpn.example.com name\n"
      "data-ciphers AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305\nproviders legacy default\n"
      "setenv opt block-outside-dns\nauth-user-pass\nauth-nocache\nreneg-sec 2592000\nkey-direction 1\n"
      "verb 2\nmute 3\n";
  // The four blocks hold 94 body lines of 65 bytes with their newlines, 6110 bytes, so most of the
  // profile is inline material rather than directives.
  profile += pemBlock("ca", "CERTIFICATE", 25);
  profile += pemBlock("cert", "CERTIFICATE", 25);
  profile += pemBlock("key", "PRIVATE KEY", 28);
  profile += pemBlock("tls-crypt", "OpenVPN Static key V1", 16);
  return profile;
}

void BM_FilterConfig(benchmark::State& state) {
  const std::string profile = typicalProfile();
  for (auto _ : state) benchmark::DoNotOptimize(FilterConfig(profile));
  // Counts input bytes, as BM_CopyLines does, so the two throughputs can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * profile.size()));
}
BENCHMARK(BM_FilterConfig);

void BM_CopyLines(benchmark::State& state) {
  const std::string profile = typicalProfile();
  for (auto _ : state) {
    std::string out;
    // The profile ends in a newline, so the append after the loop adds one more byte than the
    // input has; reserving it avoids a reallocation.
    out.reserve(profile.size() + 1);
    std::string_view rest = profile;
    // rest is a view, so stepping past a line and its newline moves no text.
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      out.append(rest.substr(0, end)).push_back('\n');
    }
    // Takes what follows the last newline, which is empty for this profile.
    out.append(rest).push_back('\n');
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * profile.size()));
}
BENCHMARK(BM_CopyLines);

}  // namespace
}  // namespace quorin::profile
