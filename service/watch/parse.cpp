/*
 * Turns the text scutil prints for a DNS dictionary into a list of search domains and a list of
 * IPv4 servers. The text is cut into lines, and one walk over them remembers which array it is
 * inside until a line starting with "}" ends it. Lines are views into the caller's text; only the
 * kept items are copied.
 */
#include <string_view>

#include "service/watch/internal.h"

namespace quorin::watch {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Text ending in a newline gives an empty last line, and empty text gives one empty line, so the
// result is never empty.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The item of one array line, or nothing for a line without ":".
bool itemOf(std::string_view line, std::string& item) {
  // The first colon ends the index, so "0 : fd00::1" gives "fd00::1" whole.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  item = trim(line.substr(colon + 1));
  return true;
}

}  // namespace

ParsedDns parseDns(const std::string& data) {
  ParsedDns parsed;
  const std::vector<std::string_view> lines = splitLines(data);
  if (lines.size() < 2) return parsed;
  std::string array;
  // The first and last lines open and close the dictionary.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (array.empty()) {
      // Plain entries are skipped here, and so are the items and closing line of an array named
      // "Quorin", because array stays empty for it.
      if (lines[i].find("<array>") == std::string_view::npos) continue;
      std::string name(trim(lines[i].substr(0, lines[i].find(':'))));
      // The VPN's marker is no list of ours.
      if (name != "Quorin") array = std::move(name);
      continue;
    }
    const std::string_view line = trim(lines[i]);
    if (line.starts_with("}")) {
      array.clear();
      continue;
    }
    std::string item;
    if (!itemOf(line, item)) continue;
    // Items of other arrays are dropped; a colon inside a server marks it as IPv6.
    if (array == "SearchDomains") {
      parsed.searchDomains.push_back(std::move(item));
    } else if (array == "ServerAddresses" && item.find(':') == std::string::npos) {
      parsed.serverAddresses.push_back(std::move(item));
    }
  }
  return parsed;
}

}  // namespace quorin::watch
