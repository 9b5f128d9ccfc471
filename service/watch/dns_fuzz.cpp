// Fuzz target of the DNS dictionary parser, in two ways. The input as the
// store tool's answer: every item read is trimmed and on one line, and no
// server address is an IPv6 one. The input's lines as items, printed the
// way the tool prints a dictionary: both arrays are read back exactly.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/watch/internal.h"

namespace {

using quorin::watch::ParsedDns;
using quorin::watch::parseDns;

void fail(const char* invariant) {
  std::fprintf(stderr, "DNS dictionary invariant broken: %s\n", invariant);
  std::abort();
}

bool trimmedLine(const std::string& item) {
  constexpr std::string_view space = " \t\n\v\f\r";
  if (item.find('\n') != std::string::npos) return false;
  return item.empty() || (space.find(item.front()) == std::string_view::npos &&
                          space.find(item.back()) == std::string_view::npos);
}

void checkAnswer(const std::string& answer) {
  const ParsedDns parsed = parseDns(answer);
  for (const auto* items : {&parsed.searchDomains, &parsed.serverAddresses}) {
    for (const std::string& item : *items) {
      if (!trimmedLine(item)) fail("an item is trimmed and on one line");
    }
  }
  for (const std::string& address : parsed.serverAddresses) {
    if (address.find(':') != std::string::npos) fail("no IPv6 server address");
  }
}

std::string printedArray(const char* name, const std::vector<std::string>& items) {
  std::string out = std::string("  ") + name + " : <array> {\n";
  for (std::size_t i = 0; i < items.size(); ++i) out += "    " + std::to_string(i) + " : " + items[i] + "\n";
  return out + "  }\n";
}

// The input's lines, each kept to the characters of a host name or address;
// the first half are search domains, the rest server addresses.
void checkPrinted(std::string_view text) {
  std::vector<std::string> items(1);
  for (char c : text) {
    if (c == '\n') {
      items.emplace_back();
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
      items.back() += c;
    }
  }
  const auto half = items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2);
  const std::vector<std::string> domains(items.begin(), half), addresses(half, items.end());
  const ParsedDns parsed = parseDns("<dictionary> {\n" + printedArray("SearchDomains", domains) +
                                    printedArray("ServerAddresses", addresses) + "  Quorin : true\n}");
  if (parsed.searchDomains != domains || parsed.serverAddresses != addresses) fail("printed arrays read back exactly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkAnswer(input);
  checkPrinted(input);
  return 0;
}
