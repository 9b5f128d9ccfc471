#include "lib/json/json.h"

#include <algorithm>

namespace quorin::json {
namespace {
// These bytes only occur inside JSON strings, so escaping them in the output
// keeps it valid.
std::string escapeHtml(std::string text) {
  // Most output has none of them: it goes out as it is, without a copy.
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xe2'; })) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string Marshal(const Value& value) {
  // An indent of -1 gives the single-line form; false leaves non-ASCII as UTF-8, which
  // escapeHtml's three-byte match relies on.
  return escapeHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalIndent(const Value& value, char indentChar, int indentWidth) {
  return escapeHtml(value.dump(indentWidth, indentChar, false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quorin::json
