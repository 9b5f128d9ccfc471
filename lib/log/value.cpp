/*
 * Turns field values and exceptions into text. Quote walks its input one UTF-8 sequence at a time:
 * decodeUtf8 decides whether the bytes are valid, printable whether the character can be shown,
 * and appendEscaped writes those that cannot. Value's literals put their text through Quote, and
 * AnyOf reduces an exception to the type and content that such a literal shows.
 */
#include <cxxabi.h>
#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "lib/log/log.h"

namespace quorin::log {
namespace {

// Characters the system's class tables call printable but that show as
// nothing or as a blank: format characters, separators, private use.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},     {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},     {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},     {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

locale_t utf8Locale() {
  // Created on first use and kept for the life of the process, so the result does not depend on
  // the program's global locale.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return locale;
}

bool printable(char32_t c) {
  // ASCII is settled here without the locale: space to tilde can be shown, control characters and
  // 0x7F cannot.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  for (auto [lo, hi] : kInvisible) {
    if (c >= lo && c <= hi) return false;
  }
  locale_t locale = utf8Locale();
  // If the locale could not be created, whatever passed the table counts as printable.
  return locale == locale_t(0) || ::iswprint_l(static_cast<wint_t>(c), locale);
}

// Length of the valid UTF-8 sequence at the start of s and its code point,
// or 0 when the first byte does not begin one.
std::size_t decodeUtf8(std::string_view s, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; Quote's loop condition ensures that.
  unsigned char b0 = byte(0);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  // Keeps the payload bits of the lead byte. For E4 B8 AD the mask is 0x7F >> 3 = 0x0F, leaving 4,
  // and the two continuation bytes extend it to 0x138 and then 0x4E2D.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. C0 AF decodes to 0x2F,
  // below 0x80, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

void appendEscaped(std::string& out, char32_t c) {
  static constexpr std::string_view kShort = "abtnvfr";
  // Codes 7 to 13 match the letters in order: tab is 9, so index 2 gives t.
  if (c >= 7 && c <= 13) {
    out += '\\';
    out += kShort[c - 7];
  } else if (c < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

std::string listLiteral(const TextList& list) {
  if (!list) return "list(absent)";
  std::string out = "list{";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote((*list)[i]);
  }
  return out + "}";
}

std::string demangle(const char* name) {
  int status = 0;
  // The demangler returns memory from malloc, so it must go back through free; when it fails, the
  // raw name is used.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? readable.get() : name;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = decodeUtf8(text, c);
    if (len == 0) {
      // Gives up one byte only, so a valid character right after a bad byte is still decoded.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(text.substr(0, len));
    } else {
      appendEscaped(out, c);
    }
    text.remove_prefix(len);
  }
  return out + "\"";
}

std::string Value::Text() const {
  if (auto* text = std::get_if<std::string>(&v_)) return *text;
  // The closure runs on each call; its result is not cached.
  if (auto* error = std::get_if<ErrorText>(&v_)) return (*error)();
  return Literal();
}

std::string Value::Literal() const {
  // std::visit needs a match for each alternative of v_, so a type added there must be handled
  // here too.
  struct Visitor {
    std::string operator()(const std::string& text) const { return Quote(text); }
    std::string operator()(const TextList& list) const { return listLiteral(list); }
    std::string operator()(const ErrorText& error) const { return Quote(error()); }
    std::string operator()(const Any& any) const { return any.type + "(" + Quote(any.content) + ")"; }
  };
  return std::visit(Visitor{}, v_);
}

Any AnyOf(std::exception_ptr ptr) {
  // rethrow_exception requires a non-null pointer, so null is answered first.
  if (!ptr) return {"nullptr", ""};
  try {
    std::rethrow_exception(ptr);
  } catch (const std::exception& e) {
    // typeid on the reference gives the dynamic type, so a runtime_error caught here keeps its own
    // name.
    return {demangle(typeid(e).name()), e.what()};
  } catch (const char* text) {
    return {"const char*", text};
  } catch (const std::string& text) {
    return {"std::string", text};
  } catch (...) {
    // Names the type of the exception being handled, such as int; its value cannot be read here,
    // so the content stays empty.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? demangle(type->name()) : "unknown", ""};
  }
}

}  // namespace quorin::log
