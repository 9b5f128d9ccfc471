// The configuration filter. Each line is judged as OpenVPN will read the
// text we write: tokenised as its configuration parser does, with the state
// of its inline blocks driven only by the lines we keep, and kept only when
// the allow-list (filter_options.cpp) has its option in that place.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

using Tokens = std::vector<std::string>;

// OpenVPN reads lines into a 256-byte buffer: anything longer arrives as
// several lines.
constexpr std::size_t kMaxLine = 254;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- The test form: trimmed of white space and of decoration ----

// Unicode white space beyond ASCII, in UTF-8.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space that s begins with (atEnd: ends with).
std::size_t spaceAt(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  const char edge = atEnd ? s.back() : s.front();
  if (static_cast<unsigned char>(edge) < 0x80) return isCSpace(edge) ? 1 : 0;
  for (std::string_view space : kUnicodeSpaces) {
    if (atEnd ? s.ends_with(space) : s.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (const std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (const std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// Comment and decoration characters, trimmed one after the other.
constexpr std::string_view kDecoration = "#-_:;*%$+=~()[]{}";

constexpr std::string_view kHookPrefixes[] = {
    "log ", "log-append ", "syslog ", "management ", "plugin ", "up ",
    "down ", "route-pre-down ", "tls-verify ", "ipchange ", "route-up ", "iproute "};

bool droppedByTestForm(std::string_view line) {
  std::string_view form = trimUnicodeSpace(line);
  for (char c : kDecoration) {
    const std::size_t first = form.find_first_not_of(c);
    if (first == std::string_view::npos) {
      form = {};
      break;
    }
    form = form.substr(first, form.find_last_not_of(c) - first + 1);
  }
  if (form.find("script-security") != std::string_view::npos) return true;
  return std::ranges::any_of(kHookPrefixes, [&](std::string_view prefix) { return form.starts_with(prefix); });
}

// ---- OpenVPN's reading of one line ----

// NUL and the C locale's white space.
bool isSeparator(char c) { return c == '\0' || isCSpace(c); }

// The tokens of line as OpenVPN reads it (with its line feed), or nothing
// when OpenVPN ignores the line: a backslash before anything but white
// space, a backslash or a double quote, or an unclosed quote.
std::optional<Tokens> tokenize(std::string_view line) {
  enum class State { Between, Plain, Quoted, SingleQuoted };
  Tokens tokens;
  std::string token;
  State state = State::Between;
  bool escaped = false;
  // OpenVPN reads the line with its line feed, then the string's
  // terminating NUL, which ends the last token.
  for (std::size_t i = 0; i <= line.size() + 1; ++i) {
    const char in = i < line.size() ? line[i] : i == line.size() ? '\n' : '\0';
    if (!escaped && in == '\\' && state != State::SingleQuoted) {
      escaped = true;
      continue;
    }
    char out = 0;
    bool ends = false;
    switch (state) {
      case State::Between:
        if (isSeparator(in)) break;
        if (in == '#' || in == ';') return tokens;
        if (!escaped && in == '"') {
          state = State::Quoted;
        } else if (!escaped && in == '\'') {
          state = State::SingleQuoted;
        } else {
          out = in;
          state = State::Plain;
        }
        break;
      case State::Plain:
        if (!escaped && isSeparator(in)) {
          ends = true;
        } else {
          out = in;
        }
        break;
      case State::Quoted:
        if (!escaped && in == '"') {
          ends = true;
        } else {
          out = in;
        }
        break;
      case State::SingleQuoted:
        if (in == '\'') {
          ends = true;
        } else {
          out = in;
        }
        break;
    }
    if (ends) {
      tokens.push_back(std::move(token));
      token.clear();
      state = State::Between;
    }
    if (escaped && out != 0 && out != '\\' && out != '"' && !isSeparator(out)) return std::nullopt;
    escaped = false;
    if (out != 0) token += out;
  }
  if (state != State::Between) return std::nullopt;
  return tokens;
}

enum class Block { None, Data, Connection, Dropped };

// Where one reader of OpenVPN's stands: outside blocks or inside one, which
// ends at the first line that begins, after white space, with closeTag.
struct Reader {
  Block block = Block::None;
  std::string closeTag;
};

bool closes(std::string_view line, const std::string& closeTag) {
  const auto start = std::ranges::find_if_not(line, isCSpace);
  return std::string_view(start, line.end()).starts_with(closeTag);
}

// The file's reader, and inside a <connection> block the reader of its
// content, which OpenVPN parses as options of their own.
class ConfigReader {
 public:
  // Whether line (decided as decision) is written.
  bool Keep(std::string_view line, std::string_view decision) {
    for (Reader* reader : {&file_, &connection_}) {
      if (reader->block != Block::Dropped) continue;
      if (closes(line, reader->closeTag)) *reader = {};
      return false;
    }
    if (line.size() > kMaxLine || line.find('\0') != std::string_view::npos) return false;
    if (droppedByTestForm(decision)) return false;
    if (file_.block == Block::Connection) {
      if (closes(line, file_.closeTag)) {
        file_ = {};
        connection_ = {};
        return true;
      }
      return read(connection_, line, decision, false);
    }
    return read(file_, line, decision, true);
  }

 private:
  static bool read(Reader& reader, std::string_view line, std::string_view decision, bool topLevel) {
    if (reader.block == Block::Data) {
      if (closes(line, reader.closeTag)) reader = {};
      return true;
    }
    const std::optional<Tokens> tokens = tokenize(decision);
    if (!tokens) return false;
    if (tokens->empty()) return true;
    const std::string_view name = OptionName(tokens->front());
    if (tokens->size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
      const std::string_view tag = name.substr(1, name.size() - 2);
      reader.closeTag = "</" + std::string(tag) + ">";
      if (AllowedDataBlock(tag, !topLevel)) {
        reader.block = Block::Data;
      } else if (topLevel && tag == "connection") {
        reader.block = Block::Connection;
      } else {
        reader.block = Block::Dropped;
      }
      return reader.block != Block::Dropped;
    }
    return AllowedOption(*tokens, !topLevel);
  }

  Reader file_;
  Reader connection_;
};

}  // namespace

std::string FilterConfig(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 1);
  ConfigReader reader;
  for (std::size_t start = 0;;) {
    const std::size_t end = data.find('\n', start);
    const std::string_view line =
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view decision = line;
    // OpenVPN skips a byte-order mark at the start of the file it reads:
    // of the first line written, wherever it stood in data.
    if (out.empty() && decision.starts_with(kByteOrderMark)) decision.remove_prefix(kByteOrderMark.size());
    if (reader.Keep(line, decision)) {
      out += line;
      out += '\n';
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quorin::profile
