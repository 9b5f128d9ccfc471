#include <tuple>
#include <unistd.h>

#include <array>

#include "lib/json/bind.h"
#include "lib/log/log.h"
#include "service/autoclean/autoclean.h"
#include "service/handlers/imported.h"
#include "service/handlers/profile_data.h"
#include "service/handlers/routes.h"
#include "service/profile/profile.h"
#include "service/sprofile/sprofile.h"
#include "service/utils/utils.h"

namespace quorin::handlers {
namespace {

using errortypes::ParseError;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

void reply(web::Context& c, const char* type, std::string_view body) {
  c.Status(200);
  c.SetHeader("Content-Type", type);
  c.WriteHeader();
  c.Write(body);
}

// The desktop app polls the status all day: the body of each status the
// registry gives is marshalled once.
const std::string* knownStatusBody(std::string_view status) {
  static const auto bodies = [] {
    std::array<std::pair<std::string_view, std::string>, 4> b;
    std::size_t i = 0;
    for (std::string_view s : {"connecting", "connected", "disconnecting", "disconnected"}) {
      b[i++] = {s, json::Marshal({{"status", s}})};
    }
    return b;
  }();
  for (const auto& [known, body] : bodies) {
    if (known == status) return &body;
  }
  return nullptr;
}

std::string importedPath(const std::string& id) { return utils::GetPrflTempFilesPath() + "/" + id; }

profile::ProfilePtr buildProfile(const profileData& d) {
  auto p = std::make_shared<profile::Profile>();
  p->Id = d.Id;
  p->Mode = d.Mode;
  p->OrgId = d.OrgId;
  p->UserId = d.UserId;
  p->ServerId = d.ServerId;
  p->SyncToken = d.SyncToken;
  p->SyncSecret = d.SyncSecret;
  p->SplitTunnel = d.SplitTunnel;
  p->ConfPath = d.ConfPath;
  p->Data = d.Data;
  p->Username = d.Username;
  p->Password = d.Password;
  p->ServerPublicKey = d.ServerPublicKey;
  p->ServerBoxPublicKey = d.ServerBoxPublicKey;
  p->TokenTtl = d.TokenTtl;
  p->Reconnect = d.Reconnect;
  p->Autostart = d.Autostart;
  p->Init();
  return p;
}

// A new run must not begin before the old one's clean-up has deleted its
// files, which carry the same names; nor is the start to be refused for a
// run that ended by itself and left the registry before its clean-up.
void stopForNewStart(const std::string& id) {
  if (profile::ProfilePtr old = profile::GetProfile(id)) {
    std::ignore = old->Stop(false);
    old->Wait();
  }
  profile::WaitCleanUp(id);
}

void stopRegistered(const std::string& id, bool deleteProfile) {
  if (profile::ProfilePtr p = profile::GetProfile(id)) std::ignore = p->Stop(deleteProfile);
}

// The first steps of both start routes: bind with the start routes' error,
// reduce the id, and hand a system profile's id to its activation. True
// when the request is left to the caller.
bool takeStartRequest(web::Context& c, profileData& d) {
  if (!bindRequest(c, [&d](const json::Value& v) { return bindProfileData(v, d); })) return false;
  if (!reduceId(c, d.Id)) return false;
  if (!sprofile::Get(d.Id)) return true;
  if (Err err = sprofile::Activate(d.Id, d.Mode, d.Password)) {
    utils::AbortWithError(c, 500, err);
  } else {
    replyNull(c);
  }
  return false;
}

// Builds the profile, saves it first when marked for autostart, and starts
// it. A failure is answered; false then.
bool startFromRequest(web::Context& c, const profileData& d) {
  profile::ProfilePtr p = buildProfile(d);
  if (d.Autostart) {
    if (Err err = saveImportedProfile(importedPath(d.Id), d)) {
      utils::AbortWithError(c, 500, errortypes::Wrap<ParseError>(err, "handler: Failed to save imported profile"));
      return false;
    }
  }
  if (Err err = p->Start(d.Timeout)) {
    utils::AbortWithError(c, 500, errortypes::Wrap<ParseError>(err, "handler: Bind error"));
    return false;
  }
  return true;
}

// The stop routes, whose bind failure attaches the decoder's error a second
// time: a system profile's id is deactivated, a registered profile stopped,
// and deleted with its imported files when deleteProfile. No restart
// decided before the answer starts the id again.
void serveStopRequest(web::Context& c, bool deleteProfile) {
  profileData d;
  if (Err err = bindBody(c, [&d](const json::Value& v) { return bindProfileData(v, d); })) {
    c.AttachError(err);
    return;
  }
  if (!reduceId(c, d.Id)) return;
  profile::StopRequest request(d.Id);
  if (sprofile::Get(d.Id)) {
    sprofile::Deactivate(d.Id);
  } else {
    stopRegistered(d.Id, deleteProfile);
    if (deleteProfile) ::unlink(importedPath(d.Id).c_str());
  }
  replyNull(c);
}

}  // namespace

void replyNull(web::Context& c) { reply(c, kJsonType, "null"); }

void replyJson(web::Context& c, const json::Value& value) { reply(c, kJsonType, json::Marshal(value)); }

void replyText(web::Context& c, std::string_view text) { reply(c, kTextType, text); }

Err bindBody(web::Context& c, const Binder& bind) {
  auto [value, err] = json::Parse(c.request.body);
  if (!err) err = bind(value);
  if (!err) return nullptr;
  Err decoded = errortypes::Foreign(err->Text());
  utils::AbortWithError(c, 400, decoded);
  return decoded;
}

bool bindRequest(web::Context& c, const Binder& bind) {
  Err err = bindBody(c, bind);
  if (err) c.AttachError(errortypes::Wrap<ParseError>(err, "handler: Bind error"));
  return !err;
}

bool reduceId(web::Context& c, std::string& id) {
  id = utils::FilterStr(id);
  if (!id.empty()) return true;
  utils::AbortWithError(c, 400, errortypes::New<ParseError>("handler: Invalid profile ID"));
  return false;
}

void pingGet(web::Context& c) { replyText(c, ""); }

void profileGet(web::Context& c) {
  json::Value all = json::Value::object();
  for (const auto& [id, p] : profile::GetProfiles()) all[id] = *p;
  replyJson(c, all);
}

void statusGet(web::Context& c) {
  const std::string status = profile::GetStatus();
  if (const std::string* body = knownStatusBody(status)) return reply(c, kJsonType, *body);
  replyJson(c, {{"status", status}});
}

void profileStartPost(web::Context& c) {
  profileData d;
  if (!takeStartRequest(c, d)) return;
  stopForNewStart(d.Id);
  if (startFromRequest(c, d)) replyNull(c);
}

void profilePost(web::Context& c) {
  profileData d;
  if (!takeStartRequest(c, d)) return;
  // A stopped profile stays registered, so this request never starts it.
  stopRegistered(d.Id, false);
  if (d.Autostart && !profile::GetProfile(d.Id) && !startFromRequest(c, d)) return;
  replyNull(c);
}

void profileDel(web::Context& c) { serveStopRequest(c, true); }

void profileStopPost(web::Context& c) { serveStopRequest(c, false); }

void restartPost(web::Context& c) {
  log::Warn("handlers: Restarting...");
  std::ignore = profile::RestartProfiles(false);
  replyNull(c);
}

void stopPost(web::Context& c) {
  for (const auto& [id, p] : profile::GetProfiles()) std::ignore = p->Stop(false);
  autoclean::CheckAndCleanWatch();
  replyNull(c);
}

Err ProfileStartByService(const std::string& name) {
  profileData d;
  if (loadImportedProfile(importedPath(name), d)) {
    return errortypes::New<ParseError>("handler: Failed to load saved profile");
  }
  d.Id = utils::FilterStr(name);
  if (d.Id.empty()) return errortypes::New<ParseError>("handler: Invalid profile ID");
  if (sprofile::Get(d.Id)) {
    if (sprofile::Activate(d.Id, d.Mode, d.Password)) {
      return errortypes::New<ParseError>("handler: Failed to activate sprofile ID: " + d.Id);
    }
    return nullptr;
  }
  stopForNewStart(d.Id);
  if (Err err = buildProfile(d)->Start(d.Timeout)) {
    return errortypes::Wrap<ParseError>(err, "handler: Bind error -- autostart profile --");
  }
  return nullptr;
}

}  // namespace quorin::handlers
