// The token routes, through curl on the API socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/handlers/routes_testing.h"
#include "service/token/token.h"

namespace quorin::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::ApiRoutesTest;
using testing::ExpectReply;
using testing::kJson;
using testing::kNull;
using testing::kText;
using testing::Reply;

// The expectations here do not end the test, so a wrong status or type is reported and the body is
// still parsed.
json::Value TokenOf(const Reply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, kJson);
  return json::Value::parse(r.body);
}

TEST_F(ApiRoutesTest, TokenIsKeptUnderTheIdAsSentAndForItsKeys) {
  const json::Value first =
      TokenOf(Call("PUT", "/token", R"({"profile":"ab-12","server_public_key":"k","server_box_public_key":"b",)"
                                    R"("ttl":60})"));
  EXPECT_EQ(first["profile"], "ab-12");
  EXPECT_EQ(first["ttl"], 60);
  EXPECT_EQ(first["valid"], false);
  // With timestamp, which is compared below, these are all the members, so the reply does not give
  // back the server keys.
  EXPECT_EQ(first.size(), 4u) << first.dump();
  EXPECT_NE(token::Get("ab-12", "k", "b"), nullptr);
  // The store looks up the exact id: "ab-12" is not reduced to "ab12" as it is on the system
  // profile routes.
  EXPECT_EQ(token::Get("ab12", "k", "b"), nullptr);

  const json::Value again = TokenOf(
      Call("PUT", "/token", R"({"profile":"ab-12","server_public_key":"k","server_box_public_key":"b","ttl":60})"));
  EXPECT_EQ(again["timestamp"], first["timestamp"]) << "reused within its time-to-live";

  // A different server key in the body does not keep the token from being cleared.
  ExpectReply(Call("DELETE", "/token", R"({"profile":"ab-12","server_public_key":"other"})"), 200, kJson, kNull);
  EXPECT_EQ(token::Get("ab-12", "k", "b"), nullptr);
  ExpectReply(Call("DELETE", "/token", R"({"profile":"nobody"})"), 200, kJson, kNull);

  const json::Value empty = TokenOf(Call("PUT", "/token", R"({"ttl":5})"));
  EXPECT_EQ(empty["profile"], "") << "an empty id is not refused";
}

TEST_F(ApiRoutesTest, TokenThatCannotBeMadeIs500) {
  // Makes the random source fail, so that no token can be generated, and keeps the earlier source
  // to put back.
  utils::RandomSource previous = utils::SetRandomSource(
      [](std::span<unsigned char>) { return errortypes::New<errortypes::ReadError>("random: Failed"); });
  ExpectReply(Call("PUT", "/token", R"({"profile":"p1"})"), 500, kText, "500 Internal Server Error");
  // Put back before the checks, so that a failing one cannot leave the broken source to later
  // tests.
  utils::SetRandomSource(std::move(previous));
  EXPECT_THAT(Logged(1), ElementsAre(StartsWith("handlers: Handler error: ")));
  EXPECT_EQ(token::Get("p1", "", ""), nullptr);
}

}  // namespace
}  // namespace quorin::handlers
