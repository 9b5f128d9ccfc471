/*
 * Turns a stored system profile into a connection record, or refreshes the settings of an existing
 * record after a sync. UpdateSystemProfile does the copying for both and leaves Id, SplitTunnel,
 * Autostart and the run status alone.
 */
#include <fmt/format.h>

#include <mutex>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

constexpr const char* kDefaultMode = "ovpn";
constexpr const char* kSystemUsername = "quorin";

std::string joinLines(const sprofile::TextList& lines) {
  return lines ? fmt::format("{}", fmt::join(*lines, "\n")) : "";
}

}  // namespace

void UpdateSystemProfile(Profile& p, const sprofile::SprofilePtr& s) {
  // Start has released stateLock by the time it calls this.
  std::lock_guard hold(p.stateLock);
  p.Mode = s->LastMode.empty() ? kDefaultMode : s->LastMode;
  p.OrgId = s->OrganizationId;
  p.UserId = s->UserId;
  p.ServerId = s->ServerId;
  p.SyncToken = s->SyncToken;
  p.SyncSecret = s->SyncSecret;
  p.Data = s->OvpnData;
  p.Username = kSystemUsername;
  p.Password = s->Password;
  p.ServerPublicKey = joinLines(s->ServerPublicKey);
  p.ServerBoxPublicKey = s->ServerBoxPublicKey;
  p.TokenTtl = s->TokenTtl;
  p.Reconnect = true;
  // Its output reaches its log, and the supervisor loop keeps it, while the
  // system profile's file exists.
  p.ConfPath = s->Path;
  p.SystemProfile = s;
}

ProfilePtr ImportSystemProfile(const sprofile::SprofilePtr& s) {
  auto p = std::make_shared<Profile>();
  p->Id = s->Id;
  UpdateSystemProfile(*p, s);
  // Comes after Id is set, because it reduces it: "sys-1" becomes "sys1".
  p->Init();
  return p;
}

}  // namespace quorin::profile
