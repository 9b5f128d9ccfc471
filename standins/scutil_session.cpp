/*
 * Carries out the scutil command language on one session. Execute looks a command up in the table,
 * checks its argument count and calls the handler, which works on the session's current
 * dictionary, on the store, or on both. The dictionary lives only in the session: d.init or a
 * successful get fills it, d.add extends it and set writes it to a key. Mistakes in commands are
 * printed to the output and the session goes on.
 */
#include <strings.h>

#include <re2/re2.h>

#include "standins/scutil.h"

namespace quorin::standins::scutil {

namespace {

constexpr std::string_view noSuchKey = "  No such key\n";

}  // namespace

// The bounds leave out the command's name. For d.add they allow a key and up to 100 further words,
// where "*" counts as one of them.
struct Session::Command {
  const char* name;
  size_t minArgs;
  size_t maxArgs;
  void (Session::*run)(const Args&);
};

const std::vector<Session::Command>& Session::commands() {
  static const auto* table = new std::vector<Command>{
      {"open", 0, 1, &Session::open},
      {"quit", 0, 0, &Session::quit},
      {"show", 1, 1, &Session::show},
      {"get", 1, 1, &Session::get},
      {"set", 1, 1, &Session::set},
      {"remove", 1, 1, &Session::remove},
      {"list", 0, 1, &Session::list},
      {"d.init", 0, 0, &Session::dictInit},
      {"d.add", 2, 101, &Session::dictAdd},
  };
  return *table;
}

// Blank lines and # comments are skipped. Names match regardless of case, while messages repeat
// the name as typed.
bool Session::Execute(const std::vector<std::string>& words) {
  if (words.empty() || words[0].starts_with('#')) return true;
  const std::string& name = words[0];
  for (const auto& command : commands()) {
    if (strcasecmp(name.c_str(), command.name) != 0) continue;
    const Args args(words.begin() + 1, words.end());
    if (args.size() < command.minArgs) {
      out_ << name << ": too few arguments\n";
    } else if (args.size() > command.maxArgs) {
      out_ << name << ": too many arguments\n";
    } else {
      (this->*command.run)(args);
    }
    return !quit_;
  }
  out_ << name << ": unknown, type \"help\" for command info\n";
  return true;
}

// Every command reaches the store by itself; a session needs no opening.
void Session::open(const Args&) {}

void Session::quit(const Args&) { quit_ = true; }

std::optional<Json> Session::fetch(const std::string& key) {
  // Takes a new snapshot for each call, so a key set earlier in the same session is seen.
  const Json store = ReadStore();
  auto it = store.find(key);
  if (it == store.end()) {
    out_ << noSuchKey;
    return std::nullopt;
  }
  return *it;
}

void Session::show(const Args& args) {
  if (auto value = fetch(args[0])) out_ << Describe(*value) << '\n';
}

// A missing key keeps the current dictionary, so a following "set" still
// writes what was there before.
void Session::get(const Args& args) {
  if (auto value = fetch(args[0])) value_ = std::move(value);
}

// The dictionary stays current afterwards, so several set commands can write it to several keys.
// Without one, the store is not touched.
void Session::set(const Args& args) {
  if (!value_) {
    out_ << "  Invalid argument\n";
    return;
  }
  UpdateStore([&](Json& store) {
    // The key must be in place before FollowPrimaryDns, which reads the store to rebuild the
    // global DNS under the same lock.
    store[args[0]] = *value_;
    FollowPrimaryDns(store, args[0]);
    return true;
  });
}

void Session::remove(const Args& args) {
  bool found = false;
  UpdateStore([&](Json& store) {
    found = store.erase(args[0]) > 0;
    if (found) FollowPrimaryDns(store, args[0]);
    // Returning false for a missing key keeps the store file from being rewritten.
    return found;
  });
  if (!found) out_ << noSuchKey;
}

void Session::list(const Args& args) {
  std::optional<RE2> pattern;
  if (!args.empty()) {
    pattern.emplace(args[0], RE2::Quiet);
    if (!pattern->ok()) {
      out_ << "  Invalid argument\n";
      return;
    }
  }
  const Json store = ReadStore();
  size_t index = 0;
  for (const auto& [key, item] : store.items()) {
    // PartialMatch accepts a match anywhere in the key, so a pattern needs ^ or $ to be tied to an
    // end.
    if (pattern && !RE2::PartialMatch(key, *pattern)) continue;
    // The index counts printed keys only, so the numbers have no gaps when a pattern filters.
    out_ << "  subKey [" << index++ << "] = " << key << '\n';
  }
  if (index == 0) out_ << "  no keys.\n";
}

void Session::dictInit(const Args&) { value_ = Json::object(); }

// Replaces an existing entry of the same key.
void Session::dictAdd(const Args& args) {
  if (!value_) {
    out_ << "d.add: dictionary must be initialized.\n";
    return;
  }
  auto first = args.begin() + 1;
  // "d.add K * one" gives an array with one element, "d.add K *" an empty array and "d.add K one"
  // a plain string.
  const bool starred = *first == "*";
  if (starred) ++first;
  const Args values(first, args.end());
  // Several values make an array even without "*".
  if (starred || values.size() > 1) {
    (*value_)[args[0]] = values;
  } else {
    (*value_)[args[0]] = values[0];
  }
}

}  // namespace quorin::standins::scutil
