// The dynamic-store stand-in: the command language read from stdin, the
// printed form of store values, and the persisted store.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorin::standins::scutil {

using Json = nlohmann::json;

// The primary network service of a fresh store.
inline constexpr std::string_view DefaultServiceId = "8F3A61C2-54D7-4E0B-9B1A-2C6E7D5F4A10";

// Splits one input line into words: blanks separate them, "..." quotes a
// word, a backslash escapes a quote or a blank.
std::vector<std::string> SplitLine(std::string_view line);

// The printed form of a value: "<dictionary> {", "  Key : value" in key
// order, "<array> {" with "  0 : value", and "}".
std::string Describe(const Json& value);

// The store as a fresh machine has it.
Json DefaultStore();

// A snapshot of the store, taken under the shared lock.
Json ReadStore();

// Runs change on the store under the exclusive lock; writes the result when
// change returns true.
void UpdateStore(const std::function<bool(Json& store)>& change);

// Rebuilds State:/Network/Global/DNS from the primary service's DNS as the
// system does, when key is one it is derived from.
void FollowPrimaryDns(Json& store, std::string_view key);

// One run of the tool: the current dictionary and the commands on it.
class Session {
 public:
  explicit Session(std::ostream& out) : out_(out) {}
  // Runs one command line already split into words; false after "quit".
  bool Execute(const std::vector<std::string>& words);

 private:
  using Args = std::vector<std::string>;
  struct Command;
  static const std::vector<Command>& commands();

  // The key's value; prints "No such key" when it is missing.
  std::optional<Json> fetch(const std::string& key);
  void open(const Args& args);
  void quit(const Args& args);
  void show(const Args& args);
  void get(const Args& args);
  void set(const Args& args);
  void remove(const Args& args);
  void list(const Args& args);
  void dictInit(const Args& args);
  void dictAdd(const Args& args);

  std::ostream& out_;
  std::optional<Json> value_;
  bool quit_ = false;
};

}  // namespace quorin::standins::scutil
