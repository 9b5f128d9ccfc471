/*
 * Serves the list, save, delete and log routes of the system profiles. A handler that takes an id,
 * from the body or the path, passes it through reduceId before using it. bindRequest and reduceId
 * answer their own failures, so the handlers just return when these give false; errors of the
 * later calls are answered here.
 */
#include <tuple>

#include "lib/json/bind.h"
#include "service/handlers/profile_data.h"
#include "service/handlers/routes.h"
#include "service/profile/profile.h"
#include "service/sprofile/sprofile.h"

namespace quorin::handlers {
namespace {

// The request record sprofileData of PUT /sprofile, bound straight into a
// new system profile. It has no password: that comes only with an
// activation.
const json::Fields<sprofile::Sprofile, 25> kSprofileData{{
    {"id", &sprofile::Sprofile::Id},
    {"name", &sprofile::Sprofile::Name},
    {"state", &sprofile::Sprofile::State},
    {"last_mode", &sprofile::Sprofile::LastMode},
    {"organization_id", &sprofile::Sprofile::OrganizationId},
    {"organization", &sprofile::Sprofile::Organization},
    {"server_id", &sprofile::Sprofile::ServerId},
    {"server", &sprofile::Sprofile::Server},
    {"user_id", &sprofile::Sprofile::UserId},
    {"user", &sprofile::Sprofile::User},
    {"pre_connect_msg", &sprofile::Sprofile::PreConnectMsg},
    {"password_mode", &sprofile::Sprofile::PasswordMode},
    {"token", &sprofile::Sprofile::Token},
    {"token_ttl", &sprofile::Sprofile::TokenTtl},
    {"disable_reconnect", &sprofile::Sprofile::DisableReconnect},
    {"sync_hosts", &sprofile::Sprofile::SyncHosts},
    {"sync_hash", &sprofile::Sprofile::SyncHash},
    {"sync_secret", &sprofile::Sprofile::SyncSecret},
    {"split_tunnel", &sprofile::Sprofile::SplitTunnel},
    {"conf_path", &sprofile::Sprofile::ConfPath},
    {"sync_token", &sprofile::Sprofile::SyncToken},
    {"server_public_key", &sprofile::Sprofile::ServerPublicKey},
    {"server_box_public_key", &sprofile::Sprofile::ServerBoxPublicKey},
    {"ovpn_data", &sprofile::Sprofile::OvpnData},
    {"autostart", &sprofile::Sprofile::Autostart},
}};

// Active; the request's state, split tunnel, configuration path and
// autostart mark are not taken.
void keepStoredOnly(sprofile::Sprofile& s) {
  s.State = true;
  s.SplitTunnel = false;
  s.ConfPath.clear();
  s.Autostart = false;
}

}  // namespace

lib::ErrorPtr bindSprofileData(const json::Value& value, sprofile::Sprofile& s) {
  return json::BindFields(value, kSprofileData, s);
}

void sprofilesGet(web::Context& c) {
  // The reload runs before the list is taken; if it fails, the reply is 500 and no list is sent.
  if (Err err = sprofile::Reload(false)) return utils::AbortWithError(c, 500, err);
  auto [views, err] = sprofile::GetAllClient();
  if (err) return utils::AbortWithError(c, 500, err);
  replyJson(c, views);
}

void sprofilePut(web::Context& c) {
  sprofile::Sprofile s;
  if (!bindRequest(c, [&s](const json::Value& v) { return bindSprofileData(v, s); })) return;
  // An id "a-b_1" is committed as "ab1"; one of "--" has nothing left and ends here with 400.
  if (!reduceId(c, s.Id)) return;
  // Must stand between binding and Commit: kSprofileData binds these four fields too, so a body
  // with "autostart": true would otherwise be committed with it.
  keepStoredOnly(s);
  if (Err err = s.Commit()) return utils::AbortWithError(c, 500, err);
  replyJson(c, s.Client());
}

void sprofileDel(web::Context& c) {
  profileData d;
  if (!bindRequest(c, [&d](const json::Value& v) { return bindProfileData(v, d); })) return;
  if (!reduceId(c, d.Id)) return;
  // A running profile of this id is stopped before the system profile is removed. The result of
  // Stop is dropped, so a failed stop neither prevents the removal nor changes the reply.
  if (profile::ProfilePtr p = profile::GetProfile(d.Id)) std::ignore = p->Stop(true);
  sprofile::Remove(d.Id);
  replyNull(c);
}

void sprofileLogGet(web::Context& c) {
  std::string id = c.Param("profile_id");
  if (!reduceId(c, id)) return;
  // The shared pointer keeps the profile alive until its output is read, even if it is removed
  // meanwhile.
  std::shared_ptr<const sprofile::Sprofile> s = sprofile::Get(id);
  if (!s) return utils::AbortWithStatus(c, 404);
  auto [text, err] = s->GetOutput();
  if (err) return utils::AbortWithError(c, 500, err);
  replyText(c, text);
}

void sprofileLogDel(web::Context& c) {
  std::string id = c.Param("profile_id");
  if (!reduceId(c, id)) return;
  // Unlike sprofileLogGet, this looks up no profile and has no 404 of its own: an error from
  // ClearLog becomes a 500.
  if (Err err = sprofile::ClearLog(id)) return utils::AbortWithError(c, 500, err);
  replyNull(c);
}

}  // namespace quorin::handlers
