#include <tuple>

#include "lib/log/log.h"
#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {

std::mutex networkResetLock;

namespace {

constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
constexpr const char* kResetLocation = "quorin-reset";
constexpr const char* kSetFailure = "utils: Failed to set network location";

void logResetError(Err cause, const char* message) {
  log::Error("utils: Reset networking error", {{"error", errortypes::Wrap<CommandError>(std::move(cause), message)}});
}

// One step of the reset: a failure is logged and the reset goes on.
void networksetup(std::vector<std::string> args, const char* failure) {
  if (Err err = runTool(kNetworksetup, std::move(args), {}, Output::Discard).second) logResetError(err, failure);
}

void flushRoutes() { std::ignore = runTool("route", {"-n", "flush"}, {}, Output::Discard); }

// The name exactly as the tool prints it: a notice on standard error or
// blanks around the name would make the switch back fail.
std::pair<std::string, Err> currentLocation() {
  command::Cmd cmd = command::Command(kNetworksetup, {"-getcurrentlocation"});
  cmd.Stdout = command::Stream::Pipe;
  auto [out, err] = command::Run(cmd);
  if (err) return {"", err};
  if (out.ends_with('\n')) out.pop_back();
  return {out, nullptr};
}

}  // namespace

void ResetNetworking() {
  log::Info("utils: Reseting networking");
  std::lock_guard lock(networkResetLock);
  auto [current, err] = currentLocation();
  if (err) {
    logResetError(err, "utils: Failed to get network location");
    return;
  }
  if (current == kResetLocation) return;
  networksetup({"-createlocation", kResetLocation}, "utils: Failed to create network location");
  flushRoutes();
  networksetup({"-switchtolocation", kResetLocation}, kSetFailure);
  flushRoutes();
  networksetup({"-switchtolocation", current}, kSetFailure);
  flushRoutes();
  networksetup({"-deletelocation", kResetLocation}, "utils: Failed to delete network location");
}

}  // namespace quorin::utils
