#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "lib/log/log.h"
#include "lib/web/web.h"
#include "service/main/main.h"

namespace quorin::main {
namespace {

using errortypes::WriteError;

constexpr std::chrono::seconds kShutdownDeadline{1};

void serverError(Err cause, const char* message) {
  log::Error("main: Server error", {{"error", errortypes::Wrap<WriteError>(std::move(cause), message)}});
}

void serveApi(web::Server& server) {
  // A file, a link or an empty directory, as remove(3) takes them.
  std::remove(kSocketPath);
  if (lib::ErrorPtr err = server.Listen(kSocketPath)) {
    serverError(errortypes::Foreign(err->Text()), "main: Failed to create unix socket");
    return;
  }
  log::Info("main: Unix socket created.");
  if (::chmod(kSocketPath, 0777) != 0) {
    serverError(errortypes::Errno(), "main: Failed to chmod unix socket");
    // Nobody would answer on it.
    server.Close();
    return;
  }
  log::Info("main: Unix socket access ok.");
  lib::ErrorPtr reason = server.Serve();
  Err closed = errortypes::Wrap<WriteError>(errortypes::Foreign(reason ? reason->Text() : "http: Server closed"),
                                            "main: Server closed");
  log::Error("main: Server closed", {{"error", closed}});
}

}  // namespace

web::Server& BuildApi(web::Router& router, const std::function<void(web::Router&)>& addRoutes,
                      const std::function<void()>& startWatchers,
                      const std::function<web::Server&(const web::Router&)>& makeServer) {
  addRoutes(router);
  startWatchers();
  return makeServer(router);
}

// The detached thread keeps a reference, so server must outlive it.
void StartApiServer(web::Server& server) {
  std::thread([&server] {
    // A failure ends this task alone, quietly.
    try {
      serveApi(server);
    } catch (...) {
    }
  }).detach();
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Where it fails the service runs on under the old limit, pausing its
  // accepts when short.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void StopApiServer(web::Server& server) {
  try {
    server.Shutdown(kShutdownDeadline);
    server.Close();
  } catch (...) {
  }
}

}  // namespace quorin::main
