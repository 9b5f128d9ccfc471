// Fuzz target of the configuration filter. Whatever the input, every line
// written is a line of the input, unchanged and in its order; the written
// text passes the filter again whole: read as OpenVPN reads it, no line of it
// is one the filter drops; and every line of it that is neither a comment
// nor inline data starts with an option of the allow-list or a block tag.
// Built for libFuzzer with clang; with any compiler the same check replays
// the files given on the command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/profile/internal.h"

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

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimStart(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The words of a line read plainly: escapes taken out, quotes parting words
// as a closing quote ends OpenVPN's token; a word that begins a comment ends
// them.
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == '\\') continue;
    if (!isSpace(c) && c != '"' && c != '\'') {
      if (word.empty() && (c == '#' || c == ';')) break;
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A block opened by a tag line and ended by the first line that begins,
// after white space, with its closing tag.
struct OpenBlock {
  std::string closeTag;
  bool isConnection = false;
};

// Follows the written lines as OpenVPN reads them and fails on an option
// line whose option is not on the allow-list.
class AllowListCheck {
 public:
  void Line(std::string_view line) {
    const std::string_view start = trimStart(line);
    // OpenVPN cuts a connection's text at its closing tag, inside data too.
    if (!blocks_.empty() && blocks_.front().isConnection && start.starts_with("</connection>")) {
      blocks_.clear();
      return;
    }
    if (!blocks_.empty() && !blocks_.back().isConnection) {
      if (start.starts_with(blocks_.back().closeTag)) blocks_.pop_back();
      return;
    }
    const std::vector<std::string> words = wordsOf(line);
    if (words.empty()) return;
    std::string_view name = words.front();
    if (name.size() >= 3 && name.starts_with("--")) name.remove_prefix(2);
    if (words.size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
      const std::string tag(name.substr(1, name.size() - 2));
      blocks_.push_back({"</" + tag + ">", tag == "connection"});
      return;
    }
    if (!quorin::profile::AllowedOptionName(name)) fail("every option line starts with an allowed option");
  }

 private:
  std::vector<OpenBlock> blocks_;
};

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

  AllowListCheck check;
  bool first = true;
  for (std::string_view line : linesOf(written, true)) {
    if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    first = false;
    check.Line(line);
  }
  return 0;
}
