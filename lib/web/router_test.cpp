/*
 * Checks Resolve against a small route table and runs the chain it gives through a Context,
 * without a server or socket. outcome folds a redirect or a body into one string, so the cases
 * compare whole results; the middleware test builds its own contexts to record what runs around
 * the chain.
 */
#include <gtest/gtest.h>

#include "lib/web/web.h"

namespace quorin::web {
namespace {

Router table() {
  Router r;
  for (const char* method : {"GET", "POST"}) {
    // The lambda keeps the pointer itself, which holds because string literals last as long as the
    // program.
    r.Handle(method, "/profile", [method](Context& c) { c.Write(std::string(method) + " profile"); });
  }
  r.Handle("GET", "/sprofile/:profile_id/log", [](Context& c) { c.Write("log " + c.Param("profile_id")); });
  r.Handle("GET", "/", [](Context& c) { c.Write("root"); });
  return r;
}

// What a request gets: a redirect's status and Location, else the body.
std::string outcome(const Router& r, std::string_view method, std::string_view path) {
  Router::Resolved resolved = r.Resolve(method, path);
  if (resolved.redirect) {
    return std::to_string(resolved.redirect->status) + " " + resolved.redirect->headers["Location"];
  }
  Request req;
  req.params = resolved.params;
  Context c(req, resolved.chain);
  c.Next();
  return std::to_string(c.response.status) + " " + c.response.body;
}

TEST(Router, MatchesRedirectsAndFindsNothing) {
  const Router r = table();
  // Expected text is the status, a space, then Location or body. "/sprofile/a%2Fb%20c/log" still
  // has three segments, so its parameter decodes to "a/b c", while a Location keeps its escapes.
  // DELETE "/profile/" gets 404 since there is no DELETE route to redirect to.
  const struct {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/profile", "200 GET profile"},
      {"POST", "/profile", "200 POST profile"},
      {"PUT", "/profile", "404 404 page not found"},
      {"GET", "/Profile", "404 404 page not found"},
      {"GET", "/profile/", "301 /profile"},
      {"POST", "/profile/", "307 /profile"},
      {"DELETE", "/profile/", "404 404 page not found"},
      {"GET", "/sprofile/abc/log", "200 log abc"},
      {"GET", "/sprofile/a%2Fb%20c/log", "200 log a/b c"},
      {"GET", "/sprofile//log", "404 404 page not found"},
      {"GET", "/sprofile/a/b/log", "404 404 page not found"},
      {"GET", "/sprofile/%zz/log", "404 404 page not found"},
      {"GET", "/sprofile/abc/log/", "301 /sprofile/abc/log"},
      {"GET", "/sprofile/a%2F..%2F/log/", "301 /sprofile/a%2F..%2F/log"},
      {"GET", "/", "200 root"},
      {"GET", "/nothing", "404 404 page not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(r, c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST(Router, MiddlewareRunsBeforeRoutesAndNotFoundButNotRedirects) {
  Router r = table();
  std::string trace;
  r.Use([&](Context& c) {
    trace += "[" + c.request.path;
    c.Next();
    trace += "]";
  });
  for (const char* path : {"/profile", "/nothing", "/profile/"}) {
    Router::Resolved resolved = r.Resolve("GET", path);
    Request req;
    req.path = path;
    Context c(req, resolved.chain);
    // For "/profile/" the chain is empty, so no middleware is called and the trace gets no third
    // pair.
    c.Next();
  }
  EXPECT_EQ(trace, "[/profile][/nothing]");
}

}  // namespace
}  // namespace quorin::web
