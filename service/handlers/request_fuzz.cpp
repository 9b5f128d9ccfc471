// Fuzz target of the JSON reader and of the binders of the request records.
// Whatever the body: reading it whole succeeds only where reading its first
// value does, with the same value; what is read is written and read back
// unchanged; no error quotes the body (bodies hold secrets); and a record
// that binds is bound again, unchanged, from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/bind.h"
#include "service/handlers/profile_data.h"
#include "service/handlers/routes.h"
#include "service/sprofile/sprofile.h"

namespace {

using namespace quorin;

void fail(const char* invariant) {
  std::fprintf(stderr, "request binding invariant broken: %s\n", invariant);
  std::abort();
}

// The reader's messages name a byte position at most.
void checkReadError(const lib::ErrorPtr& err) {
  const std::string text = err->Text();
  const bool known = text == "json: unexpected end of input" || text == "json: invalid value" ||
                     (text.starts_with("json: syntax error at byte ") &&
                      text.find_first_not_of("0123456789", 27) == std::string::npos && text.size() > 27);
  if (!known) fail("a read error names no part of the body");
}

// The binders' messages name the field, and JSON types.
void checkBindError(const lib::ErrorPtr& err) {
  if (!err) return;
  const std::string text = err->Text();
  if (!text.starts_with("json: cannot bind ") && !text.starts_with("json: number out of range for \"")) {
    fail("a bind error names no part of the body");
  }
}

json::Value reread(const json::Value& value) {
  auto [again, err] = json::Parse(json::Marshal(value));
  if (err) fail("what is written reads back");
  return again;
}

void checkProfileData(const json::Value& value) {
  handlers::profileData bound;
  lib::ErrorPtr err = handlers::bindProfileData(value, bound);
  checkBindError(err);
  if (err) return;
  handlers::profileData again;
  if (handlers::bindProfileData(reread(handlers::encodeProfileData(bound)), again) || again != bound) {
    fail("a bound profileData binds again from its JSON form");
  }
}

void checkTokenData(const json::Value& value) {
  handlers::tokenData bound;
  lib::ErrorPtr err = handlers::bindTokenData(value, bound);
  checkBindError(err);
  if (err) return;
  handlers::tokenData again;
  if (handlers::bindTokenData(reread(handlers::encodeTokenData(bound)), again) || again != bound) {
    fail("a bound tokenData binds again from its JSON form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [value, err] = json::Parse(body);
  auto [first, firstErr] = json::ParseFirst(body);
  if (firstErr) checkReadError(firstErr);
  if (err) {
    checkReadError(err);
    return 0;
  }
  if (firstErr || first != value) fail("a whole body is also its first value");
  if (reread(value) != value) fail("what is read is written and read back unchanged");

  checkProfileData(value);
  checkTokenData(value);
  sprofile::Sprofile s;
  checkBindError(handlers::bindSprofileData(value, s));
  return 0;
}
