#include "lib/web/context.h"

#include <gtest/gtest.h>

namespace quorin::web {
namespace {

// Each step appends its name; "m" steps are middleware that hand control on
// and note when they get it back, "a" steps abort.
std::string runChain(const std::vector<std::string>& steps) {
  std::string trace;
  std::vector<Handler> chain;
  for (const std::string& step : steps) {
    chain.push_back([&trace, step](Context& c) {
      trace += step;
      if (step[0] == 'm') {
        c.Next();
        // Reached once the rest of the chain has returned, so inner middleware leaves its mark
        // first.
        trace += "/" + step;
      }
      if (step[0] == 'a') c.Abort();
    });
  }
  Context c({}, chain);
  c.Next();
  return trace;
}

// The trace m1a1/m1 shows that an abort skips later handlers but still returns to middleware
// already running.
TEST(Chain, MiddlewareNestingAndAborts) {
  struct Case {
    std::vector<std::string> steps;
    const char* trace;
  } cases[] = {
      {{"h1", "h2"}, "h1h2"},
      {{"m1", "h1", "h2"}, "m1h1h2/m1"},
      {{"m1", "m2", "h1"}, "m1m2h1/m2/m1"},
      {{"m1", "a1", "h1"}, "m1a1/m1"},
      {{"a1", "m1", "h1"}, "a1"},
      {{"m1", "h1", "a1", "h2"}, "m1h1a1/m1"},
  };
  for (const Case& c : cases) EXPECT_EQ(runChain(c.steps), c.trace);
}

TEST(Request, HeadersAreCaseInsensitiveAndTheFirstOfRepeatsCounts) {
  Request r;
  r.headers.emplace_back("User-Agent", "quorin");
  r.headers.emplace_back("user-agent", "other");
  EXPECT_EQ(r.Header("user-agent"), "quorin");
  EXPECT_EQ(r.Header("USER-AGENT"), "quorin");
  EXPECT_EQ(r.Header("Origin"), "");
}

// Only letters fold; other bytes that differ in the same bit do not.
TEST(EqualsNoCase, FoldsAsciiLettersOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Auth-Key", "auth-key", true}, {"AUTH-KEY", "auth-key", true}, {"Auth-Key", "Auth-Kez", false},
      {"Auth-Key", "Auth-Ke", false}, {"", "", true},                 {"@", "`", false},
      {"[", "{", false},              {"]", "}", false},               {"\xc4", "\xe4", false},
      {"-", "\r", false},             {"\xe4", "\xe4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Response, StatusAndHeadersFixedOnceWritten) {
  Context c;
  c.Status(201);
  c.SetHeader("X-A", "1");
  // From here on, the later status and header are silently ignored.
  c.Write("body");
  c.Status(500);
  c.SetHeader("X-B", "2");
  EXPECT_EQ(c.response.status, 201);
  EXPECT_FALSE(c.response.headers.contains("X-B"));
  EXPECT_EQ(c.response.body, "body");
}

}  // namespace
}  // namespace quorin::web
