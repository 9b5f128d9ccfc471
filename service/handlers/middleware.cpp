#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <string>

#include "lib/log/log.h"
#include "service/auth/auth.h"
#include "service/errortypes/errortypes.h"
#include "service/handlers/handlers.h"

namespace quorin::handlers {
namespace {

constexpr std::string_view kUserAgent = "quorin";
constexpr std::string_view kOrigin = "Origin";
constexpr std::string_view kReferer = "Referer";
constexpr std::string_view kUserAgentHeader = "User-Agent";
constexpr std::string_view kAuthKey = "Auth-Key";

// Browsers send these; an empty first value must not hide a later one.
bool anyValue(const web::Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [name](const auto& field) { return !field.second.empty() && web::EqualsNoCase(field.first, name); });
}

bool keyMatches(std::string_view given) {
  const std::string& key = auth::Key;
  // A key that was never set matches nothing, an absent header included.
  return !key.empty() && given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

// An error's message, or the failure's value as text.
std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const errortypes::Panic& panic) {
    if (panic.Value()) return errortypes::MessageOf(panic.Value());
  } catch (...) {
  }
  return log::AnyOf(failure).content;
}

}  // namespace

bool Admit(const web::Request& r) {
  return !anyValue(r, kOrigin) && !anyValue(r, kReferer) && r.Header(kUserAgentHeader) == kUserAgent && keyMatches(r.Header(kAuthKey));
}

void Auth(web::Context& c) {
  if (!Admit(c.request)) {
    c.Status(401);
    c.Abort();
    return;
  }
  c.Next();
}

void Recovery(web::Context& c) {
  try {
    c.Next();
  } catch (...) {
    Err err = errortypes::New<errortypes::StackError>(failureText(std::current_exception()));
    log::Error("handlers: Handler panic", {{"error", err}});
    // A reply already begun stands as it was.
    c.Status(500);
  }
}

void Errors(web::Context& c) {
  c.Next();
  for (const lib::ErrorPtr& err : c.Errors()) log::Error("handlers: Handler error", {{"error", err}});
}

}  // namespace quorin::handlers
