#include "lib/json/bind.h"

#include <limits>
#include <sstream>

namespace quorin::json {
namespace {

class DecodeError final : public lib::Error {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

lib::ErrorPtr decodeError(std::string text) { return std::make_shared<const DecodeError>("json: " + std::move(text)); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The library's own message quotes what it last read; only the position is kept.
lib::ErrorPtr syntaxError(const nlohmann::json::parse_error& e, std::string_view text) {
  if (e.byte > text.size()) return decodeError("unexpected end of input");
  return decodeError("syntax error at byte " + std::to_string(e.byte));
}

template <class Read>
std::pair<Value, lib::ErrorPtr> parseWith(std::string_view text, Read read) {
  if (blank(text)) return {Value(), decodeError("unexpected end of input")};
  try {
    return {read(), nullptr};
  } catch (const nlohmann::json::parse_error& e) {
    return {Value(), syntaxError(e, text)};
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of a double, and the like.
    return {Value(), decodeError("invalid value")};
  }
}

// Null when the key is absent or null: the field stays as it was.
const Value* lookup(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

lib::ErrorPtr typeError(const Value& found, const char* key, const char* expected) {
  return decodeError(std::string("cannot bind ") + found.type_name() + " into \"" + key + "\" of type " + expected);
}

}  // namespace

std::pair<Value, lib::ErrorPtr> Parse(std::string_view text) {
  return parseWith(text, [&] { return Value::parse(text.begin(), text.end()); });
}

std::pair<Value, lib::ErrorPtr> ParseFirst(std::string_view text) {
  return parseWith(text, [&] {
    // Reading from a stream stops after the first value.
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  });
}

lib::ErrorPtr NotAnObject(const Value& value) {
  return decodeError(std::string("cannot bind ") + value.type_name() + " into an object");
}

lib::ErrorPtr Bind(const Value& object, const char* key, std::string& field) {
  const Value* v = lookup(object, key);
  if (!v) return nullptr;
  if (!v->is_string()) return typeError(*v, key, "text");
  field = v->get<std::string>();
  return nullptr;
}

lib::ErrorPtr Bind(const Value& object, const char* key, bool& field) {
  const Value* v = lookup(object, key);
  if (!v) return nullptr;
  if (!v->is_boolean()) return typeError(*v, key, "boolean");
  field = v->get<bool>();
  return nullptr;
}

lib::ErrorPtr Bind(const Value& object, const char* key, std::int64_t& field) {
  const Value* v = lookup(object, key);
  if (!v) return nullptr;
  // A fraction, an exponent or a value below the range parses as a float.
  if (!v->is_number_integer()) return typeError(*v, key, "integer");
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return decodeError(std::string("number out of range for \"") + key + "\" of type integer");
  }
  field = v->get<std::int64_t>();
  return nullptr;
}

lib::ErrorPtr Bind(const Value& object, const char* key, TextList& field) {
  const Value* v = lookup(object, key);
  if (!v) return nullptr;
  if (!v->is_array()) return typeError(*v, key, "list of text");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Value& element : *v) {
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(element.get<std::string>());
    } else {
      return decodeError(std::string("cannot bind ") + element.type_name() + " into an element of \"" + key +
                         "\" of type list of text");
    }
  }
  field = std::move(list);
  return nullptr;
}

}  // namespace quorin::json
