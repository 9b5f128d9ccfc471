#include "service/handlers/handlers.h"
#include "service/handlers/internal.h"
#include "service/handlers/routes.h"

namespace quorin::handlers {
namespace {

using Kind = web::Router::Kind;
constexpr Kind kQuick = Kind::Quick;
constexpr Kind kBlocks = Kind::Blocking;

struct Route {
  const char* method;
  const char* path;
  void (*handler)(web::Context&);
  // Handlers that wait for OpenVPN, a tool or a peer block; the reads of
  // the registry and the stores are quick.
  Kind kind;
};

// In the order of the API's route table; the order has no effect on matching.
constexpr Route kRoutes[] = {
    // Waits for the WebSocket handshake.
    {"GET", "/events", eventsGet, kBlocks},
    {"GET", "/profile", profileGet, kQuick},
    {"POST", "/profile", profilePost, kBlocks},
    {"DELETE", "/profile", profileDel, kBlocks},
    {"POST", "/profileStart", profileStartPost, kBlocks},
    {"POST", "/profileStop", profileStopPost, kBlocks},
    {"GET", "/sprofile", sprofilesGet, kQuick},
    {"PUT", "/sprofile", sprofilePut, kBlocks},
    {"DELETE", "/sprofile", sprofileDel, kBlocks},
    {"GET", "/sprofile/:profile_id/log", sprofileLogGet, kQuick},
    {"DELETE", "/sprofile/:profile_id/log", sprofileLogDel, kBlocks},
    {"PUT", "/token", tokenPut, kBlocks},
    {"DELETE", "/token", tokenDelete, kBlocks},
    {"GET", "/ping", pingGet, kQuick},
    {"POST", "/stop", stopPost, kBlocks},
    {"POST", "/restart", restartPost, kBlocks},
    {"GET", "/status", statusGet, kQuick},
    {"POST", "/wakeup", wakeupPost, kBlocks},
};

}  // namespace

void Register(web::Router& router) {
  router.Use(Auth);
  router.Use(Recovery);
  router.Use(Errors);
  for (const Route& route : kRoutes) router.Handle(route.method, route.path, route.handler, route.kind);
}

}  // namespace quorin::handlers
