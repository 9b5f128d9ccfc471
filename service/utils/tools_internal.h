// Package-private pieces of the code that drives the system tools: one tool
// run, trimming of their answers, the reset lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errortypes/errortypes.h"

namespace quorin::utils {

enum class Output { Read, Discard };

// Runs a tool to its end, input (if any) on its standard input. Read gives
// its standard output and standard error as one text; Discard drops both.
// The error is the start failure or the failure status.
[[nodiscard]] std::pair<std::string, Err> runTool(const std::string& name, std::vector<std::string> args,
                                    std::string_view input, Output output);

// One scutil run of the command lines between "open" and "quit"; failures
// are CommandError "utils: Failed to exec scutil".
[[nodiscard]] std::pair<std::string, Err> runScutil(const std::vector<std::string>& lines, Output output);

// The connection ids of a scutil "list" answer, in its order.
std::vector<std::string> connIdsOfListing(std::string_view listing);

// The VPN keys of a scutil "list" answer that clearing removes, in its
// order; those holding a line break, which no session can name, apart.
struct VpnKeys {
  std::vector<std::string> removable;
  std::vector<std::string> unnameable;
};
VpnKeys vpnKeysOfListing(std::string_view listing);

// text without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// One network reset at a time.
extern std::mutex networkResetLock;

}  // namespace quorin::utils
