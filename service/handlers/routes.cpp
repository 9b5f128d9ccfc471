#include "service/handlers/handlers.h"
#include "service/handlers/internal.h"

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
    {"POST", "/wakeup", wakeupPost},
};

}  // namespace

void Register(web::Router& router) {
  router.Use(Auth);
  router.Use(Recovery);
  router.Use(Errors);
  for (const Route& route : kRoutes) router.Handle(route.method, route.path, route.handler);
}

}  // namespace quorin::handlers
