// Fuzz target of the OpenVPN output line parser. Each input line is read as
// one line of OpenVPN's output. Whatever it holds: an address is a piece of
// the line and goes into a JSON reply; an address taken by the pattern is a
// dotted quad of octets up to 255; text the up script echoes never passes
// for OpenVPN's own; and an earlier authentication failure changes only the
// reading of "auth-failure" lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/profile/internal.h"

namespace {

using quorin::profile::OutputLine;

void fail(const char* invariant, std::string_view line) {
  std::fprintf(stderr, "output parser invariant broken: %s\nline: %.*s\n", invariant, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// Four decimal numbers of one to three digits, each up to 255, between dots.
bool dottedQuad(std::string_view address) {
  int parts = 0;
  for (std::size_t start = 0; start <= address.size(); ++parts) {
    const std::size_t end = std::min(address.find('.', start), address.size());
    const std::string_view part = address.substr(start, end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    start = end + 1;
  }
  return parts == 4;
}

void checkLine(std::string_view line) {
  const OutputLine first = quorin::profile::classifyOutputLine(line, false);
  const OutputLine later = quorin::profile::classifyOutputLine(line, true);

  if (line.starts_with("dhcp-option ") && first.kind != OutputLine::Other) fail("echoed text is no output", line);
  if (first.kind != later.kind &&
      !(first.kind == OutputLine::AuthFailure && line.find("auth-failure") != std::string_view::npos)) {
    fail("an earlier failure changes only auth-failure lines", line);
  }
  const bool namesAddress = first.kind == OutputLine::ServerAddress || first.kind == OutputLine::ClientAddress;
  if (first.address && !namesAddress) fail("only address lines carry an address", line);
  if (!first.address) return;
  const std::string& address = *first.address;
  if (line.find(address) == std::string_view::npos) fail("an address is a piece of its line", line);
  if (quorin::json::Marshal(quorin::json::Value(address)).empty()) fail("an address can be sent as JSON", line);
  // The lines whose address only the pattern finds: no earlier rule applies.
  const bool byPattern = line.find("ip addr add dev") != std::string_view::npos &&
                         line.find("broadcast") == std::string_view::npos &&
                         line.find("link remote:") == std::string_view::npos &&
                         line.find("netmask") == std::string_view::npos;
  if (byPattern && !dottedQuad(address)) fail("a matched address is a dotted quad", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    checkLine(input.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
