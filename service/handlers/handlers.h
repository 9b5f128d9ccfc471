// The local API's handlers: the key check, the recovery of failed handlers
// and the error log that every request passes, and the route table.
#pragma once

#include "lib/web/web.h"

namespace quorin::handlers {

// The key check on a request's header alone: no Origin and no Referer with
// a value (any of their repeats counts), the user agent exactly "quorin",
// and Auth-Key equal to auth::Key, compared in constant time. Both the
// server's header gate, before any body is read, and Auth use it.
bool Admit(const web::Request& request);

// Middleware, each running the rest of the chain itself.
// A refused request gets 401 with an empty body, and nothing else runs.
void Auth(web::Context& c);
// A failure escaping the rest of the chain becomes a 500 reply and the
// Error entry "handlers: Handler panic".
void Recovery(web::Context& c);
// Logs each error the handler attached, as "handlers: Handler error".
void Errors(web::Context& c);

// Installs Auth, Recovery and Errors, then the routes, on a router that has
// no middleware of its own.
void Register(web::Router& router);

}  // namespace quorin::handlers
