#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/web/web.h"
#include "service/main/main.h"

namespace quorin::main {
namespace {

using ::testing::ElementsAre;

// The watchers start once every route is in place, before the server object
// exists, and the server is made over the router that holds the routes.
TEST(BuildApi, RoutesThenWatchersThenServer) {
  std::vector<std::string> steps;
  web::Router routed;
  std::unique_ptr<web::Server> made;
  web::Server& server = BuildApi(
      routed,
      [&](web::Router&) { steps.push_back("routes"); },
      [&] { steps.push_back("watchers"); },
      [&](const web::Router& router) -> web::Server& {
        EXPECT_EQ(&router, &routed);
        steps.push_back("server");
        made = std::make_unique<web::Server>(router, web::ServerOptions{});
        return *made;
      });
  EXPECT_THAT(steps, ElementsAre("routes", "watchers", "server"));
  EXPECT_EQ(&server, made.get());
}

}  // namespace
}  // namespace quorin::main
