// Fuzz target of the scutil listing parsers, in two ways. The input as a
// "list" answer: every key that clearing removes is a VPN key of the State
// domain, never a restore key, trimmed, and free of line breaks (so that
// one odd key cannot fail the removal run), and every connection id is a
// trimmed piece of the answer. The input's lines as key names, listed the
// way the tool lists them: clearing finds exactly the VPN keys among them,
// and the listing of connection ids exactly theirs, in order.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/utils/tools_internal.h"

namespace {

using namespace quorin::utils;

constexpr std::string_view kVpn = "State:/Network/Quorin";
constexpr std::string_view kRestore = "State:/Network/Quorin/Restore";
constexpr std::string_view kConnection = "State:/Network/Quorin/Connection/";

void fail(const char* invariant) {
  std::fprintf(stderr, "scutil listing invariant broken: %s\n", invariant);
  std::abort();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool trimmed(std::string_view text) { return trimSpace(text) == text; }

void checkAnswer(std::string_view listing) {
  const VpnKeys keys = vpnKeysOfListing(listing);
  for (const std::string& key : keys.removable) {
    if (!key.starts_with(kVpn) || contains(key, kRestore)) fail("only VPN keys are removed, never restore keys");
    if (key.find_first_of("\r\n") != std::string::npos) fail("a key to remove holds no line break");
    if (!trimmed(key)) fail("a key to remove is trimmed");
  }
  for (const std::string& key : keys.unnameable) {
    if (key.find_first_of("\r\n") == std::string::npos) fail("only keys with a line break are set apart");
  }
  for (const std::string& id : connIdsOfListing(listing)) {
    if (!trimmed(id) || !contains(listing, id)) fail("a connection id is a trimmed piece of the answer");
  }
}

// Lines of text, each kept to the characters a plain key name holds.
std::vector<std::string> plainNames(std::string_view text) {
  std::vector<std::string> names(1);
  for (char c : text) {
    if (c == '\n') {
      names.emplace_back();
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_') {
      names.back() += c;
    }
  }
  return names;
}

void checkListedKeys(std::string_view text) {
  std::string listing;
  std::vector<std::string> vpnKeys, ids;
  int index = 0;
  for (const std::string& name : plainNames(text)) {
    // Alternately a key of its own, and one under the connection keys.
    const std::string key = std::string(index % 2 ? kConnection : kVpn) + name;
    listing += "  subKey [" + std::to_string(index++) + "] = " + key + "\n";
    if (!contains(key, kRestore)) vpnKeys.push_back(key);
    if (key.starts_with(kConnection)) ids.push_back(key.substr(kConnection.size()));
  }
  const VpnKeys found = vpnKeysOfListing(listing);
  if (found.removable != vpnKeys || !found.unnameable.empty()) fail("clearing finds exactly the listed VPN keys");
  if (connIdsOfListing(listing) != ids) fail("the connection ids are those listed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAnswer(input);
  checkListedKeys(input);
  return 0;
}
