#include <optional>

#include "lib/log/log.h"
#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr const char* kScutil = "/usr/sbin/scutil";
// Eighty tries have 79 pauses between them, at most 19.75 seconds of waiting besides the tool
// runs.
constexpr int kServiceTries = 80;
constexpr auto kServiceRetryPause = std::chrono::milliseconds(250);
constexpr std::string_view kPrimaryService = "PrimaryService :";
// A bare prefix that matches the Restore keys too, so clearing has to exclude those separately.
constexpr std::string_view kVpnKeys = "State:/Network/Quorin";
constexpr std::string_view kRestoreKeys = "State:/Network/Quorin/Restore";
constexpr std::string_view kConnectionKeys = "State:/Network/Quorin/Connection/";
constexpr std::string_view kStateDomain = "State:";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What follows separator when it occurs in line exactly once.
std::optional<std::string_view> afterSoleSeparator(std::string_view line, std::string_view separator) {
  const auto at = line.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + separator.size());
  if (contains(rest, separator)) return std::nullopt;
  return rest;
}

// The views point into text, which must outlive them. "a\n" gives "a" and an empty line; empty
// text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::pair<std::string, Err> listKeys() { return runScutil({"list"}, Output::Read); }

}  // namespace

// Lines are checked while the input is built, so one refused line means that none of them runs.
std::pair<std::string, Err> runScutil(const std::vector<std::string>& lines, Output output) {
  constexpr const char* failed = "utils: Failed to exec scutil";
  std::string input = "open\n";
  for (const std::string& line : lines) {
    // A line break in a key or value would start a command of its own.
    if (holdsLineBreak(line)) return {"", errortypes::New<CommandError>(failed)};
    input += line + "\n";
  }
  input += "quit\n";
  auto [answer, err] = runTool(kScutil, {}, input, output);
  if (err) return {"", errortypes::Wrap<CommandError>(err, failed)};
  return {std::move(answer), nullptr};
}

// A missing key is no error: scutil's "No such key" comes back as the text.
std::pair<std::string, Err> GetScutilKey(const std::string& typ, const std::string& key) {
  auto [answer, err] = runScutil({"show " + typ + ":" + key}, Output::Read);
  if (err) return {"", err};
  return {std::string(trimSpace(answer)), nullptr};
}

Err RemoveScutilKey(const std::string& typ, const std::string& key) {
  return runScutil({"remove " + typ + ":" + key}, Output::Discard).second;
}

// get loads the value into the session and set stores it from there, so both must go in one run.
Err CopyScutilKey(const std::string& typ, const std::string& src, const std::string& dst) {
  return runScutil({"get " + typ + ":" + src, "set " + typ + ":" + dst}, Output::Discard).second;
}

std::pair<std::string, Err> GetScutilService() {
  constexpr const char* notFound = "utils: Failed to find primary service from scutil";
  for (int attempt = 1;; ++attempt) {
    auto [answer, err] = GetScutilKey("State", "/Network/Global/IPv4");
    // Only a missing entry is retried; a failing tool ends the search at once.
    if (err) return {"", err};
    const auto at = answer.find(kPrimaryService);
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(answer).substr(at + kPrimaryService.size());
      // "PrimaryService : ABC\n}" gives "ABC". Without a line break, find returns npos and the
      // whole rest is taken.
      return {std::string(trimSpace(rest.substr(0, rest.find('\n')))), nullptr};
    }
    if (attempt == kServiceTries) {
      log::Error(notFound, {{"output", answer}});
      return {"", errortypes::New<CommandError>(notFound)};
    }
    Sleep(kServiceRetryPause);
  }
}

std::vector<std::string> connIdsOfListing(std::string_view listing) {
  std::vector<std::string> ids;
  for (std::string_view line : splitLines(listing)) {
    if (auto id = afterSoleSeparator(line, kConnectionKeys)) ids.emplace_back(trimSpace(*id));
  }
  return ids;
}

VpnKeys vpnKeysOfListing(std::string_view listing) {
  VpnKeys keys;
  for (std::string_view line : splitLines(listing)) {
    if (!contains(line, kVpnKeys) || contains(line, kRestoreKeys)) continue;
    auto path = afterSoleSeparator(line, kStateDomain);
    if (!path) continue;
    std::string key = "State:" + std::string(trimSpace(*path));
    (holdsLineBreak(key) ? keys.unnameable : keys.removable).push_back(std::move(key));
  }
  return keys;
}

std::pair<std::vector<std::string>, Err> GetScutilConnIds() {
  auto [listing, err] = listKeys();
  if (err) return {{}, err};
  return {connIdsOfListing(listing), nullptr};
}

Err ClearScutilKeys() {
  auto [listing, err] = listKeys();
  if (err) return err;
  VpnKeys keys = vpnKeysOfListing(listing);
  // One such key would fail the whole removal run.
  for (const std::string& key : keys.unnameable) {
    log::Warn("utils: Skipping scutil key holding a line break", {{"key", key}});
  }
  if (keys.removable.empty()) return nullptr;
  std::vector<std::string> removals;
  for (const std::string& key : keys.removable) removals.push_back("remove " + key);
  return runScutil(removals, Output::Discard).second;
}

}  // namespace quorin::utils
