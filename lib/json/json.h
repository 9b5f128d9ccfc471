// The project's one JSON writer: compact or indented output with "<", ">",
// "&", U+2028 and U+2029 escaped as the stored files and replies require,
// and invalid UTF-8 replaced instead of throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorin::json {

using Value = nlohmann::ordered_json;

std::string Marshal(const Value& value);
// Every element on its own line, indented by indent (e.g. "\t").
std::string MarshalIndent(const Value& value, char indentChar, int indentWidth);

}  // namespace quorin::json
