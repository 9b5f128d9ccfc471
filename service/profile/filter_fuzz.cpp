// Fuzz target of the configuration filter. Whatever the input, every line
// written is a line of the input, unchanged and in its order, and the written
// text passes the filter again whole: read as OpenVPN reads it, no line of it
// is one the filter drops. Built for libFuzzer with clang; with any compiler
// the same check replays the files given on the command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/profile/profile.h"

namespace {

// The lines of text; a line feed ends each one written, but not the input's last.
std::vector<std::string_view> linesOf(std::string_view text, bool lineFeedEnded) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (!lineFeedEnded || start != text.size()) lines.push_back(text.substr(start));
  return lines;
}

void fail(const char* invariant) {
  std::fprintf(stderr, "filter invariant broken: %s\n", invariant);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string written = quorin::profile::FilterConfig(input);
  if (!written.empty() && written.back() != '\n') fail("the text ends with a line feed");

  const std::vector<std::string_view> inputLines = linesOf(input, false);
  auto next = inputLines.begin();
  for (std::string_view line : linesOf(written, true)) {
    while (next != inputLines.end() && *next != line) ++next;
    if (next == inputLines.end()) fail("every line written is an input line, in order");
    ++next;
  }

  if (quorin::profile::FilterConfig(written) != written + "\n") fail("no line written is one the filter drops");
  return 0;
}

#ifndef QUORIN_LIBFUZZER
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  std::printf("%d inputs kept the filter's invariants\n", argc - 1);
  return 0;
}
#endif
