// Package-private parts of the system-profile store shared by its files.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "service/sprofile/sprofile.h"

namespace quorin::sprofile {

// The stored form of a record: the 25 keys of its file, in order.
json::Value encodeRecord(const Sprofile& s);
// Binds the JSON text of a stored record into s; keys that name no field
// are ignored, a value of the wrong type fails the whole text.
[[nodiscard]] lib::ErrorPtr unmarshalRecord(std::string_view text, Sprofile& s);

// dir joined with name, cleaned lexically as paths are everywhere here.
std::string joinClean(const std::string& dir, const std::string& name);
// Puts a new file holding data in place of path in one step: written under
// a temporary name beside it, synced, given the mode of the file it
// replaces (0600 when there is none) and renamed over it. A crash leaves
// the old file or the new one, never a part.
[[nodiscard]] Err replaceFile(const std::string& path, std::string_view data);

}  // namespace quorin::sprofile
