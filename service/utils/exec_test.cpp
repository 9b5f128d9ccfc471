/*
 * Checks ExecOutput with real shell tools, then the helpers that turn a status code into a web
 * reply. The reply tests run on a bare web::Context, one of them with a chain of handlers to show
 * what an abort stops and what it lets finish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/web/context.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {
using ::testing::StartsWith;

TEST(ExecOutput, SuccessKeepsTheWholeOutput) {
  // The newline at the end is part of the result; callers that don't want it have to trim it
  // themselves.
  auto [out, err] = ExecOutput("printf", {"21.6.0\n"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "21.6.0\n");
}

TEST(ExecOutput, StandardErrorIsNotCaptured) {
  auto [out, err] = ExecOutput("sh", {"-c", "echo out; echo complaint >&2"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "out\n");
}

TEST(ExecOutput, FailureDropsTheOutput) {
  // Prints before it fails, so an empty result shows that output already captured is thrown away.
  auto [out, err] = ExecOutput("sh", {"-c", "echo printed; exit 1"});
  EXPECT_EQ(out, "");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(dynamic_cast<const errortypes::ExecError*>(err.get()), nullptr);
  EXPECT_THAT(err->Text(), StartsWith("utils: Failed to exec 'sh'\nexit status 1\n"));
}

TEST(ExecOutput, NameNotOnPath) {
  auto [out, err] = ExecOutput("quorin-missing-tool", {"-r"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errortypes::MessageOf(err), "utils: Failed to exec 'quorin-missing-tool'");
}

TEST(StatusMessage, RegisteredAndUnknownCodes) {
  // A code without a registered text keeps its number and the space after it, as in "599 ".
  struct Case {
    int code;
    const char* text;
  } cases[] = {{400, "400 Bad Request"}, {404, "404 Not Found"}, {500, "500 Internal Server Error"},
               {599, "599 "},            {299, "299 "},           {418, "418 "}};
  for (const Case& c : cases) EXPECT_EQ(GetStatusMessage(c.code), c.text);
}

TEST(AbortWithStatus, PlainTextReplyAndTheChainStops) {
  bool laterRan = false;
  bool middlewareFinished = false;
  // The first handler is still inside Next when the second aborts. The abort skips the third, but
  // the first gets control back and finishes.
  web::Context c({}, {[&](web::Context& ctx) {
                        ctx.Next();
                        middlewareFinished = true;
                      },
                      [](web::Context& ctx) { AbortWithStatus(ctx, 404); },
                      [&](web::Context&) { laterRan = true; }});
  c.Next();
  EXPECT_EQ(c.response.status, 404);
  EXPECT_EQ(c.response.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(c.response.body, "404 Not Found");
  // Three digits, a space and nine letters and spaces: the body has no newline at the end.
  EXPECT_EQ(c.response.body.size(), 13u);
  EXPECT_FALSE(laterRan);
  EXPECT_TRUE(middlewareFinished);
}

TEST(AbortWithStatus, KeepsAContentTypeAlreadySet) {
  web::Context c;
  // Set in lower case and read back as "Content-Type", so this also checks that the spelling of
  // the name doesn't matter.
  c.SetHeader("content-type", "application/json");
  AbortWithStatus(c, 400);
  EXPECT_EQ(c.response.headers["Content-Type"], "application/json");
}

TEST(AbortWithError, AttachesTheError) {
  web::Context c;
  Err err = errortypes::New<errortypes::ParseError>("handler: Bind error");
  AbortWithError(c, 400, err);
  ASSERT_EQ(c.Errors().size(), 1u);
  // The very error passed in is attached, not a wrapped one, and the reply shows the status text
  // without its message.
  EXPECT_EQ(c.Errors()[0], err);
  EXPECT_TRUE(c.IsAborted());
  EXPECT_EQ(c.response.body, "400 Bad Request");
}

}  // namespace
}  // namespace quorin::utils
