// quorin-service: the root background service of the desktop VPN client.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <tuple>

#include "lib/log/log.h"
#include "lib/web/web.h"
#include "service/auth/auth.h"
#include "service/autoclean/autoclean.h"
#include "service/constants/constants.h"
#include "service/errortypes/errortypes.h"
#include "service/handlers/handlers.h"
#include "service/handlers/routes.h"
#include "service/logger/logger.h"
#include "service/main/main.h"
#include "service/profile/profile.h"
#include "service/sprofile/sprofile.h"
#include "service/utils/utils.h"
#include "service/watch/watch.h"

namespace {

using namespace quorin;
using namespace std::chrono_literals;

constexpr auto kProfilesPause = 250ms;
constexpr auto kExitPause = 750ms;

[[noreturn]] void exitWith(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Throws, for the main guard to log and end the process.
[[noreturn]] void fail(const char* message, const Err& err) {
  log::Error(message, {{"error", err}});
  throw errortypes::Panic(err);
}

web::Server& makeServer(const web::Router& router) {
  web::ServerOptions options;
  options.readTimeout = 30s;
  options.writeTimeout = 30s;
  options.maxHeaderBytes = 4096;
  options.admit = handlers::Admit;
  // Never destroyed: detached threads may use it until the process ends.
  return *new web::Server(router, std::move(options));
}

void shutdown(web::Server& server) {
  log::Info("main: SIGTERM received.");
  main::StopApiServer(server);
  utils::Sleep(kProfilesPause);
  profile::Shutdown();
  const auto snapshot = profile::GetProfiles();
  for (const auto& [id, p] : snapshot) std::ignore = p->Stop(false);
  for (const auto& [id, p] : snapshot) p->Wait();
  profile::JoinTasks();
  utils::EndDNSCacheFlushes();
  utils::Sleep(kExitPause);
}

// From the main guard on to the end of the shutdown.
void run() {
  if (Err err = sprofile::InitSync()) throw errortypes::Panic(err);
  if (Err err = auth::Init()) fail("main: Failed to init auth", err);
  log::Info("main: Authentication initiated.");
  // Threads start from here on: none may take SIGINT or SIGTERM.
  main::BlockStopSignals();
  if (Err err = autoclean::CheckAndClean()) fail("main: Failed to run check and clean", err);
  log::Info("main: Check and clean succesfully ran.");
  // Never destroyed, as the server over it.
  web::Server& server = main::BuildApi(*new web::Router(), handlers::Register, watch::StartWatch, makeServer);
  log::Info("main: Profiles sucessfully cleaned.");
  std::string savedProfiles = utils::GetPrflTempFilesPath();
  main::StartApiServer(server);
  main::StartSupervisor(std::move(savedProfiles), handlers::ProfileStartByService);
  profile::WatchSystemProfiles();
  main::WaitStopSignal();
  shutdown(server);
}

// Before the main guard: a failure ends the process without "main: Panic".
void startUnguarded(const main::CommandLine& line) {
  constants::Development = line.dev;
  if (Err err = utils::PidInit()) {
    log::Error("main: PID init failure.");
    main::ExitUnrecoverable(err->Text());
  }
  log::Info("main: PID init ok.");
  profile::EndOrphanedRuns();
  if (Err err = utils::InitTempDir()) {
    log::Error("main: Failed to init temp dir", {{"error", err}});
    main::ExitUnrecoverable(err->Text());
  }
  main::SetDarwinFlags();
  main::RaiseDescriptorLimit();
  log::Info("main: Service starting", {{"version", main::kVersion}});
}

}  // namespace

int main(int argc, char** argv) {
  logger::Init();
  log::Info("main: Started v2.3.20 0");
  main::CommandLine line = main::ParseCommandLine(std::span<const char* const>(argv, argc), std::cerr);
  if (line.exitStatus) exitWith(*line.exitStatus);
  try {
    startUnguarded(line);
  } catch (...) {
    main::ExitUnrecoverable(std::current_exception());
  }
  utils::RunGuarded("main: Panic", run);
  log::Info("main: Defer running, without Panic.");
  exitWith(0);
}
