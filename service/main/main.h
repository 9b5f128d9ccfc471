// The program's own parts: its command line, the Darwin release, the path
// test, the supervisor loop, the API server task and the signals that end
// the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errortypes/errortypes.h"

namespace quorin::command {
class Process;
}
namespace quorin::web {
class Router;
class Server;
}

namespace quorin::main {

inline constexpr const char* kVersion = "1.0.0.1";
inline constexpr const char* kSocketPath = "/var/run/quorin.sock";

// ---- Command line (cmdline.cpp) ----

struct CommandLine {
  bool dev = false;
  // Set when the process must end now: 0 after -h, 2 after a bad option.
  std::optional<int> exitStatus;
};
// Reads -dev (also --dev, -dev=true, -dev=false); the usage goes to usage.
CommandLine ParseCommandLine(std::span<const char* const> args, std::ostream& usage);

// ---- Darwin release (darwin.cpp) ----

struct DarwinFlags {
  bool macos17 = false;
  bool macos10 = false;
};
// From the output of uname -r: the part before the first "." as a decimal
// number; anything else sets neither flag.
DarwinFlags ParseDarwinRelease(std::string_view output);
// Runs uname -r and sets the Darwin flags of the constants package.
void SetDarwinFlags();

// ---- Path test (exists.cpp) ----

// Follows links: (true, null) for anything there, (false, null) when
// nothing is, (false, the error) when the path cannot be examined.
[[nodiscard]] std::pair<bool, Err> exists(const std::string& path);

// ---- Supervisor loop (supervisor.cpp) ----

inline constexpr const char* kBundleCheckPath = "/Applications/Quorin Connect Client.app/";
inline constexpr const char* kUninstallCommand =
    "sudo launchctl unload /Library/LaunchDaemons/com.quorin.service.plist && "
    "sudo rm -f /Library/LaunchDaemons/com.quorin.service.plist && "
    "sudo rm -f /private/var/db/receipts/com.quorin.QuorinConnectClient.bom && "
    "sudo rm -f /private/var/db/receipts/com.quorin.QuorinConnectClient.plist";
inline constexpr std::chrono::seconds kSupervisorDelay{30};
inline constexpr std::chrono::seconds kSupervisorPeriod{1};
// An update replaces the bundle: only a bundle missing this many passes in a
// row is taken as removed.
inline constexpr int kMissingPasses = 3;

// Starts the imported profile saved under a file name.
using StartSaved = std::function<Err(const std::string& name)>;

class Supervisor {
 public:
  Supervisor(std::string dir, StartSaved startSaved);

  // The first pass 30 s after the call, then one a second; never returns.
  [[noreturn]] void Run();
  // One pass: the uninstall command while the bundle is missing, the stop
  // of connections whose configuration file is gone, the start of saved
  // profiles that are not registered.
  void Pass();

 private:
  void checkApplication();
  void startUninstall();
  void reapUninstalls();
  void autostart(const std::vector<std::string>& ids);
  // Logs a failed start once per file and modification time.
  void startFailed(const std::string& name, const Err& err);

  std::string dir_;
  StartSaved startSaved_;
  int missingPasses_ = 0;
  // Uninstall commands not yet reaped.
  std::vector<std::shared_ptr<command::Process>> uninstalls_;
  // File name to the modification time (ns) of its last logged failure.
  std::map<std::string, std::int64_t> failedStarts_;
};

// Runs the supervisor loop on a thread of its own.
void StartSupervisor(std::string dir, StartSaved startSaved);

// ---- API server (api.cpp) ----

// The API's part of start-up, in this order: the routes on the router, the
// watchers, then the server object over that router; nothing listens yet.
web::Server& BuildApi(web::Router& router, const std::function<void(web::Router&)>& addRoutes,
                      const std::function<void()>& startWatchers,
                      const std::function<web::Server&(const web::Router&)>& makeServer);

// Serves the API on the socket on a thread of its own; the thread ends
// quietly when serving ends or fails.
void StartApiServer(web::Server& server);
// A graceful stop with a 1 s deadline, then an outright close.
void StopApiServer(web::Server& server);
// Raises the soft limit on open descriptors to the hard one, so that many
// clients at once do not run the API short of them.
void RaiseDescriptorLimit();

// ---- Ends (exit.cpp) ----

// Ends the process as an unrecoverable error does: its text on standard
// error and exit status 2, without abort().
[[noreturn]] void ExitUnrecoverable(const std::string& text);
[[noreturn]] void ExitUnrecoverable(std::exception_ptr failure);

// ---- Signals (signals.cpp) ----

// Blocks SIGINT and SIGTERM on the calling thread and every thread it
// starts from now on.
void BlockStopSignals();
// Waits for the first SIGINT or SIGTERM. One that came while they were
// blocked first gets its default action, as it would have had.
int WaitStopSignal();

}  // namespace quorin::main
