/*
 * Cuts input lines into words and renders JSON values as indented text, two independent
 * conversions. SplitLine makes one pass over a line, honouring double quotes and a few backslash
 * escapes. Describe starts the recursive describe with an empty indent, and each level of nesting
 * appends to the same output string.
 */
#include <cctype>

#include "standins/scutil.h"

namespace quorin::standins::scutil {

namespace {

// The cast matters: isspace is undefined for negative values other than EOF, which a plain char
// can hold for bytes above 127.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The caller has already written the key, so the opening brace goes out without indent; only
// entries and the closing brace are indented.
void describe(const Json& value, const std::string& indent, std::string& out) {
  const std::string inner = indent + "  ";
  if (value.is_object()) {
    out += "<dictionary> {\n";
    for (const auto& [key, item] : value.items()) {
      out += inner + key + " : ";
      describe(item, inner, out);
      out += '\n';
    }
    out += indent + "}";
  } else if (value.is_array()) {
    out += "<array> {\n";
    for (size_t i = 0; i < value.size(); ++i) {
      out += inner + std::to_string(i) + " : ";
      describe(value[i], inner, out);
      out += '\n';
    }
    out += indent + "}";
  } else if (value.is_string()) {
    // Appended raw, because dump would add quotes and escapes.
    out += value.get_ref<const std::string&>();
  } else {
    out += value.dump();
  }
}

}  // namespace

// A blank line gives no words, while a pair of quotes with nothing between gives one empty word.
std::vector<std::string> SplitLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return words;
    const bool quoted = line[i] == '"';
    if (quoted) ++i;
    std::string word;
    while (i < line.size()) {
      const char c = line[i];
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && isBlank(c)) break;
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || isBlank(line[i + 1]))) {
        word += line[i + 1];
        i += 2;
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
}

std::string Describe(const Json& value) {
  std::string out;
  describe(value, "", out);
  return out;
}

}  // namespace quorin::standins::scutil
