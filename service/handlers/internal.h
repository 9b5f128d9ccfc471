// The route handlers and what their tests adjust.
#pragma once

#include "lib/web/web.h"

namespace quorin::handlers {

// The WebSocket settings of every event stream.
extern web::WebSocket::Options upgrader;

// GET /events: the event bus as a WebSocket stream; a client's "awake"
// answers the wake-up probe.
void eventsGet(web::Context& c);
// POST /wakeup: publishes a "wakeup" probe and answers 200 when a client
// answered it in time, 404 otherwise.
void wakeupPost(web::Context& c);

}  // namespace quorin::handlers
