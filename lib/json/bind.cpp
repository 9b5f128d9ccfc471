#include "lib/json/bind.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

namespace quorin::json {
namespace {

constexpr std::size_t kMaxDepth = 64;

class DecodeError final : public lib::Error {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

lib::ErrorPtr decodeError(std::string text) { return std::make_shared<const DecodeError>("json: " + std::move(text)); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Positions count bytes from one, as the library does, and lie past the end
// when the text stopped short. The library's own messages quote what it last
// read, so they are never used.
lib::ErrorPtr syntaxError(std::size_t position, std::string_view text) {
  if (position > text.size()) return decodeError("unexpected end of input");
  return decodeError("syntax error at byte " + std::to_string(position));
}

// Where the first container beyond the depth limit opens. The text before
// it has parsed, so only strings need telling apart from the brackets.
std::size_t tooDeepAt(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size() + 1;
}

// Builds the value bottom up: a container is whole before it moves into its
// parent. An ordered object searches all its keys on every insertion and
// copies its members, recursively, each time it grows; so the members of an
// object are collected with an index of their keys and the object is made
// in one step. Refusing a container beyond the depth limit ends the parse
// before anything deeper exists.
class Builder final : public nlohmann::json_sax<Value> {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() override { return place(Value()); }
  bool boolean(bool v) override { return place(Value(v)); }
  bool number_integer(number_integer_t v) override { return place(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Value(v)); }
  bool string(string_t& v) override { return place(Value(std::move(v))); }
  bool binary(binary_t& v) override { return place(Value(std::move(v))); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }

  // A repeated key keeps its first place and takes its last value.
  bool key(string_t& k) override {
    Container& object = open_.back();
    auto [at, fresh] = object.index.try_emplace(k, object.members.size());
    if (fresh) object.members.emplace_back(std::move(k), Value());
    object.pending = at->second;
    return true;
  }

  bool end_object() override {
    auto& members = open_.back().members;
    Value object(Value::object_t(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
    open_.pop_back();
    return place(std::move(object));
  }

  bool end_array() override {
    Value array(std::move(open_.back().elements));
    open_.pop_back();
    return place(std::move(array));
  }

  bool parse_error(std::size_t position, const std::string&, const Value::exception& e) override {
    // The other failures are values the library cannot hold, such as a
    // number beyond the range of a double.
    bool syntax = dynamic_cast<const Value::parse_error*>(&e) != nullptr;
    error_ = syntax ? syntaxError(position, text_) : decodeError("invalid value");
    return false;
  }

  Value Take() { return std::move(root_); }
  lib::ErrorPtr Error() const { return error_; }

 private:
  struct Container {
    bool object;
    Value::array_t elements{};
    std::vector<std::pair<std::string, Value>> members{};
    std::unordered_map<std::string, std::size_t> index{};  // of members, by key
    std::size_t pending = 0;                              // the member whose value comes next
  };

  bool open(bool object) {
    if (open_.size() == kMaxDepth) {
      error_ = syntaxError(tooDeepAt(text_), text_);
      return false;
    }
    open_.push_back(Container{object});
    return true;
  }

  bool place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Container& parent = open_.back(); parent.object) {
      parent.members[parent.pending].second = std::move(v);
    } else {
      parent.elements.push_back(std::move(v));
    }
    return true;
  }

  std::string_view text_;
  std::vector<Container> open_;
  Value root_;
  lib::ErrorPtr error_;
};

std::pair<Value, lib::ErrorPtr> parse(std::string_view text, bool whole) {
  if (blank(text)) return {Value(), decodeError("unexpected end of input")};
  Builder builder(text);
  if (!Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, whole)) {
    return {Value(), builder.Error()};
  }
  // The library takes a NUL for the end of the text, but JSON text never
  // holds one.
  if (std::size_t nul = text.find('\0'); whole && nul != std::string_view::npos) {
    return {Value(), syntaxError(nul + 1, text)};
  }
  return {builder.Take(), nullptr};
}

lib::ErrorPtr typeError(const Value& found, const char* key, const char* expected) {
  return decodeError(std::string("cannot bind ") + found.type_name() + " into \"" + key + "\" of type " + expected);
}

}  // namespace

std::pair<Value, lib::ErrorPtr> Parse(std::string_view text) { return parse(text, true); }

// The parser reads nothing after the first value.
std::pair<Value, lib::ErrorPtr> ParseFirst(std::string_view text) { return parse(text, false); }

lib::ErrorPtr NotAnObject(const Value& value) {
  return decodeError(std::string("cannot bind ") + value.type_name() + " into an object");
}

void FindKeys(const Value& object, std::span<const char* const> keys, std::span<const Value*> found) {
  // One pass over the members, each looked up among the sorted keys: the
  // cost grows with the members plus the keys, not with their product.
  std::vector<std::pair<std::string_view, std::size_t>> sorted;
  sorted.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) sorted.emplace_back(keys[i], i);
  std::sort(sorted.begin(), sorted.end());
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (const auto& [key, member] : object.get_ref<const Value::object_t&>()) {
    auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), std::pair{std::string_view(key), 0}, byKey);
    for (auto it = first; it != last; ++it) found[it->second] = &member;
  }
}

lib::ErrorPtr BindValue(const Value& value, const char* key, std::string& field) {
  if (value.is_null()) return nullptr;
  if (!value.is_string()) return typeError(value, key, "text");
  field = value.get<std::string>();
  return nullptr;
}

lib::ErrorPtr BindValue(const Value& value, const char* key, bool& field) {
  if (value.is_null()) return nullptr;
  if (!value.is_boolean()) return typeError(value, key, "boolean");
  field = value.get<bool>();
  return nullptr;
}

lib::ErrorPtr BindValue(const Value& value, const char* key, std::int64_t& field) {
  if (value.is_null()) return nullptr;
  // A fraction, an exponent or a value below the range parses as a float.
  if (!value.is_number_integer()) return typeError(value, key, "integer");
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return decodeError(std::string("number out of range for \"") + key + "\" of type integer");
  }
  field = value.get<std::int64_t>();
  return nullptr;
}

lib::ErrorPtr BindValue(const Value& value, const char* key, TextList& field) {
  if (value.is_null()) return nullptr;
  if (!value.is_array()) return typeError(value, key, "list of text");
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const Value& element : value) {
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
