/*
 * Binds the body shared by both token routes and hands it to the token store: PUT replies with the
 * updated token as JSON, DELETE with null.
 */
#include "lib/json/bind.h"
#include "service/handlers/routes.h"
#include "service/token/token.h"
#include "service/utils/utils.h"

namespace quorin::handlers {
namespace {

// Used for binding and encoding alike, so a renamed key changes both and an encoded record still
// binds.
const json::Fields<tokenData, 4> kFields{{
    {"profile", &tokenData::Profile},
    {"server_public_key", &tokenData::ServerPublicKey},
    {"server_box_public_key", &tokenData::ServerBoxPublicKey},
    {"ttl", &tokenData::Ttl},
}};

bool bindToken(web::Context& c, tokenData& d) {
  return bindRequest(c, [&d](const json::Value& v) { return bindTokenData(v, d); });
}

}  // namespace

lib::ErrorPtr bindTokenData(const json::Value& value, tokenData& d) { return json::BindFields(value, kFields, d); }

json::Value encodeTokenData(const tokenData& d) { return json::EncodeFields(kFields, d); }

void tokenPut(web::Context& c) {
  tokenData d;
  if (!bindToken(c, d)) return;
  auto [t, err] = token::Update(d.Profile, d.ServerPublicKey, d.ServerBoxPublicKey, d.Ttl);
  if (err) return utils::AbortWithError(c, 500, err);
  replyJson(c, t);
}

void tokenDelete(web::Context& c) {
  tokenData d;
  if (!bindToken(c, d)) return;
  // Only the profile id is used here, but the other fields are bound too, so a ttl of the wrong
  // type still gives 400.
  token::Clear(d.Profile);
  replyNull(c);
}

}  // namespace quorin::handlers
