// Strict reading of JSON into records: parsing that never quotes the input
// in its errors (bodies and files hold secrets), and binders that take a
// value only of the field's own JSON type. An absent key or a null leaves
// the field as it was; keys that name no field are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "lib/json/json.h"

namespace quorin::json {

// A list of text that may be absent (written as null) or empty ([]).
using TextList = std::optional<std::vector<std::string>>;

// The whole text is one JSON value, white space around it allowed.
[[nodiscard]] std::pair<Value, lib::ErrorPtr> Parse(std::string_view text);
// The first JSON value of text; what follows it is not looked at.
[[nodiscard]] std::pair<Value, lib::ErrorPtr> ParseFirst(std::string_view text);

// Bind value, found under key, into field; a null leaves the field as it
// was. Integers are JSON numbers without fraction or exponent within the
// signed 64-bit range; list elements are texts (a null element is empty
// text).
[[nodiscard]] lib::ErrorPtr BindValue(const Value& value, const char* key, std::string& field);
[[nodiscard]] lib::ErrorPtr BindValue(const Value& value, const char* key, bool& field);
[[nodiscard]] lib::ErrorPtr BindValue(const Value& value, const char* key, std::int64_t& field);
[[nodiscard]] lib::ErrorPtr BindValue(const Value& value, const char* key, TextList& field);

// Sets found[i] to the member of object under keys[i], leaving it where
// there is none, in one pass over the members.
void FindKeys(const Value& object, std::span<const char* const> keys, std::span<const Value*> found);

// One entry of a record's field table: its JSON key and its member.
template <class T>
struct Field {
  const char* key;
  std::variant<std::string T::*, bool T::*, std::int64_t T::*, TextList T::*> member;
};

template <class T, std::size_t N>
using Fields = std::array<Field<T>, N>;

[[nodiscard]] lib::ErrorPtr NotAnObject(const Value& value);

// Binds every field of the table from value, which must be an object, in
// table order. On failure the record may be partly bound.
template <class T, std::size_t N>
[[nodiscard]] lib::ErrorPtr BindFields(const Value& value, const Fields<T, N>& fields, T& record) {
  if (!value.is_object()) return NotAnObject(value);
  std::array<const char*, N> keys;
  for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  std::array<const Value*, N> found{};
  FindKeys(value, keys, found);
  for (std::size_t i = 0; i < N; ++i) {
    if (!found[i]) continue;
    lib::ErrorPtr err =
        std::visit([&](auto member) { return BindValue(*found[i], fields[i].key, record.*member); }, fields[i].member);
    if (err) return err;
  }
  return nullptr;
}

inline Value ToValue(const TextList& list) { return list ? Value(*list) : Value(nullptr); }
template <class V>
Value ToValue(const V& plain) {
  return Value(plain);
}

// The object of every field of the table, in table order.
template <class T, std::size_t N>
Value EncodeFields(const Fields<T, N>& fields, const T& record) {
  Value out = Value::object();
  // Growing an ordered object copies its members.
  out.get_ref<Value::object_t&>().reserve(N);
  for (const Field<T>& f : fields) {
    out[f.key] = std::visit([&](auto member) { return ToValue(record.*member); }, f.member);
  }
  return out;
}

}  // namespace quorin::json
