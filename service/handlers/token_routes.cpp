/*
 * Makes or reuses the token of a profile and clears it. Both handlers bind the same body through
 * bindToken, which has already answered 400 when it returns false, and then call the token store.
 * PUT answers with the token as JSON, DELETE with null.
 */
#include "lib/json/bind.h"
#include "service/handlers/routes.h"
#include "service/token/token.h"
#include "service/utils/utils.h"

namespace quorin::handlers {
namespace {

// The body of both token routes; the profile id is taken as sent.
struct tokenData {
  std::string Profile;
  std::string ServerPublicKey;
  std::string ServerBoxPublicKey;
  std::int64_t Ttl = 0;
};

const json::Fields<tokenData, 4> kFields{{
    {"profile", &tokenData::Profile},
    {"server_public_key", &tokenData::ServerPublicKey},
    {"server_box_public_key", &tokenData::ServerBoxPublicKey},
    {"ttl", &tokenData::Ttl},
}};

bool bindToken(web::Context& c, tokenData& d) {
  return bindRequest(c, [&d](const json::Value& v) { return json::BindFields(v, kFields, d); });
}

}  // namespace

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
  // Only the profile id selects what is cleared; the keys and ttl must have the right types but
  // are otherwise ignored.
  token::Clear(d.Profile);
  replyNull(c);
}

}  // namespace quorin::handlers
