/*
 * Binds each method and path of the API to its handler through one constant table, which Register
 * walks after it has given the router the Auth, Recovery and Errors middleware, in that order. A
 * path segment that begins with a colon is a parameter, which the log handlers read back by its
 * name.
 */
#include "service/handlers/handlers.h"
#include "service/handlers/internal.h"
#include "service/handlers/routes.h"

namespace quorin::handlers {
namespace {

struct Route {
  const char* method;
  const char* path;
  void (*handler)(web::Context&);
};

// In the order of the API's route table; the order has no effect on matching.
constexpr Route kRoutes[] = {
    {"GET", "/events", eventsGet},
    {"GET", "/profile", profileGet},
    {"POST", "/profile", profilePost},
    {"DELETE", "/profile", profileDel},
    {"POST", "/profileStart", profileStartPost},
    {"POST", "/profileStop", profileStopPost},
    {"GET", "/sprofile", sprofilesGet},
    {"PUT", "/sprofile", sprofilePut},
    {"DELETE", "/sprofile", sprofileDel},
    {"GET", "/sprofile/:profile_id/log", sprofileLogGet},
    {"DELETE", "/sprofile/:profile_id/log", sprofileLogDel},
    {"PUT", "/token", tokenPut},
    {"DELETE", "/token", tokenDelete},
    {"GET", "/ping", pingGet},
    {"POST", "/stop", stopPost},
    {"POST", "/restart", restartPost},
    {"GET", "/status", statusGet},
    {"POST", "/wakeup", wakeupPost},
};

}  // namespace

// A row in kRoutes is enough to serve a further handler, as the loop hands each row to the router
// unchanged.
void Register(web::Router& router) {
  router.Use(Auth);
  router.Use(Recovery);
  router.Use(Errors);
  for (const Route& route : kRoutes) router.Handle(route.method, route.path, route.handler);
}

}  // namespace quorin::handlers
