// The API's profile, system-profile and token routes, the supervisor loop's
// start of a saved imported profile, and the reply and binding forms they
// share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "lib/web/context.h"
#include "service/errortypes/errortypes.h"

namespace quorin::sprofile {
struct Sprofile;
}

namespace quorin::handlers {

// ---- Profile routes (profile_routes.cpp) ----

void pingGet(web::Context& c);
void profileGet(web::Context& c);
void profilePost(web::Context& c);
void profileDel(web::Context& c);
// Stops a running profile of the id, waits for its clean-up, and starts it
// anew from the request.
void profileStartPost(web::Context& c);
void profileStopPost(web::Context& c);
void restartPost(web::Context& c);
void statusGet(web::Context& c);
void stopPost(web::Context& c);

// Starts the imported profile saved under the file name, under that name
// reduced to [A-Za-z0-9], or activates the system profile of that id.
[[nodiscard]] Err ProfileStartByService(const std::string& name);

// ---- System profile and token routes (sprofile_routes.cpp, token_routes.cpp) ----

void sprofilesGet(web::Context& c);
void sprofilePut(web::Context& c);
void sprofileDel(web::Context& c);
void sprofileLogGet(web::Context& c);
void sprofileLogDel(web::Context& c);
void tokenPut(web::Context& c);
void tokenDelete(web::Context& c);

// The request records of these routes, bound as their bodies are.
[[nodiscard]] lib::ErrorPtr bindSprofileData(const json::Value& value, sprofile::Sprofile& s);
// The body of both token routes; the profile id is taken as sent.
struct tokenData {
  std::string Profile;
  std::string ServerPublicKey;
  std::string ServerBoxPublicKey;
  std::int64_t Ttl = 0;

  bool operator==(const tokenData&) const = default;
};
[[nodiscard]] lib::ErrorPtr bindTokenData(const json::Value& value, tokenData& d);
// The JSON form that binds to d again.
json::Value encodeTokenData(const tokenData& d);

// ---- Replies and binding of the routes (profile_routes.cpp) ----

// 200 with the body null, as JSON.
void replyNull(web::Context& c);
// 200 with the compact JSON of value.
void replyJson(web::Context& c, const json::Value& value);
// 200 with text as plain text.
void replyText(web::Context& c, std::string_view text);

// Decodes the body as JSON and hands it to bind. A failure of either is
// answered 400 here, with the decoder's error attached, and returned for
// the handler to attach its own. Decoder errors never quote the input.
using Binder = std::function<lib::ErrorPtr(const json::Value&)>;
[[nodiscard]] Err bindBody(web::Context& c, const Binder& bind);
// bindBody, with "handler: Bind error" wrapping the decoder's error
// attached after it on failure. True when bound.
bool bindRequest(web::Context& c, const Binder& bind);

// The id reduced to [A-Za-z0-9]; an empty result is answered 400 with
// "handler: Invalid profile ID", and false returned.
bool reduceId(web::Context& c, std::string& id);

}  // namespace quorin::handlers
