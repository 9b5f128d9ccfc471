// The API server with the profile, system-profile and token routes, asked
// with curl as the desktop application asks it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/handlers/routes.h"
#include "service/handlers/testing_helpers.h"
#include "service/utils/testing_helpers.h"

namespace quorin::handlers::testing {

struct Reply {
  int status = 0;
  std::string type;  // Content-Type
  std::string body;
};

inline Reply ParseReply(const std::string& raw) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
    ADD_FAILURE() << "no HTTP reply: " << raw;
    return r;
  }
  r.status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, end);
  const std::string name = "\r\ncontent-type: ";
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (std::size_t at = lower.find(name); at != std::string::npos) {
    std::size_t from = at + name.size();
    r.type = head.substr(from, head.find("\r\n", from) - from);
  }
  r.body = raw.substr(end + 4);
  return r;
}

inline void ExpectReply(const Reply& r, int status, const std::string& type, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.type, type);
  EXPECT_EQ(r.body, body);
}

inline const std::string kNull = "null";
inline const std::string kJson = "application/json; charset=utf-8";
inline const std::string kText = "text/plain; charset=utf-8";

class ApiRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The profiles directory and its imported profiles, as start-up makes them.
    utils::GetPrflTempFilesPath();
    Serve();
  }

  // The reply to method on path, with body as JSON when given.
  Reply Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    std::string args = "-X " + method + " 'http://localhost" + path + "'";
    if (body) {
      const std::string file = ::testing::TempDir() + "body.json";
      utils::testing_helpers::WriteText(file, *body);
      args += " -H 'Content-Type: application/json' --data-binary '@" + file + "'";
    }
    return ParseReply(Curl(args));
  }

  // The Error entries after at least count of them were logged.
  static std::vector<std::string> Logged(std::size_t count) { return ErrorLog::Get().WaitEntries(count); }
};

// The full text of a stack-carrying error begins with its message lines.
inline ::testing::Matcher<std::string> LoggedError(const std::string& lines) {
  return ::testing::StartsWith("handlers: Handler error: " + lines + "\n");
}

}  // namespace quorin::handlers::testing
