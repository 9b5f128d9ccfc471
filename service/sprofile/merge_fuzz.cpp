// Fuzz target of the merge of a received configuration with the stored one.
// The input is the stored text, a NUL byte, and the received text (all of it
// received when there is no NUL). Whatever they hold: the stored credential
// blocks end the merged text; every user variable line in it is the stored
// one, never the server's; a stored key direction is kept; the settings
// block is one line of JSON text that opens with "{", and decoding it never
// fails other than by an error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "service/sprofile/internal.h"
#include "service/sprofile/sync_internal.h"

namespace {

using namespace quorin::sprofile;

void fail(const char* invariant) {
  std::fprintf(stderr, "sync merge invariant broken: %s\n", invariant);
  std::abort();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// From the first start marker through the first end marker after it, and a
// line feed; nothing when the first end marker is not after the start.
std::string firstBlock(std::string_view text, std::string_view start, std::string_view end) {
  const std::size_t from = text.find(start), to = text.find(end);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return "";
  return std::string(text.substr(from, to + end.size() - from)) + "\n";
}

// The last line of text that begins with prefix, or empty text.
std::string_view lastLine(std::string_view text, std::string_view prefix) {
  std::string_view found;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(prefix)) found = line;
    start = end + 1;
  }
  return found;
}

void checkUserVariables(std::string_view merged, std::string_view old) {
  for (std::string_view prefix : {"setenv UV_ID ", "setenv UV_NAME "}) {
    const std::string_view stored = lastLine(old, prefix);
    for (std::size_t start = 0; start < merged.size();) {
      const std::size_t end = std::min(merged.find('\n', start), merged.size());
      const std::string_view line = merged.substr(start, end - start);
      if (line.starts_with(prefix) && line != stored) fail("a user variable is the stored one");
      start = end + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view old = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view received = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const SyncMerge merged = mergeSyncConf(old, received);
  const std::string blocks = firstBlock(old, "<tls-auth>", "</tls-auth>") + firstBlock(old, "<cert>", "</cert>") +
                             firstBlock(old, "<key>", "</key>");
  if (!merged.ovpnData.ends_with(blocks)) fail("the stored credential blocks end the text");
  const std::string_view walked = std::string_view(merged.ovpnData).substr(0, merged.ovpnData.size() - blocks.size());
  // Empty when every received line belongs to the settings block.
  if (!walked.empty() && !walked.ends_with('\n')) fail("every received line ends with a line feed");
  checkUserVariables(walked, old);
  if (contains(old, "key-direction") && !contains(walked, "key-direction")) fail("a stored key direction is kept");

  if (merged.settings) {
    if (!merged.settings->starts_with('{') || contains(*merged.settings, "\n")) {
      fail("the settings block is one line of JSON text opening with {");
    }
    Sprofile decoded;
    std::ignore = unmarshalRecord(*merged.settings, decoded);
  }
  return 0;
}
