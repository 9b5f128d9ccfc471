/*
 * Converts profile records to and from JSON and derives their narrower forms. Two tables pair JSON
 * keys with members, one for the stored file and one for the API view; encoding and binding both
 * work from a table. State, Path and AuthErrorCount have no row in the file table, so loading a
 * record leaves them to the store.
 */
#include "service/sprofile/internal.h"

namespace quorin::sprofile {
namespace {

// Row order is the key order of the stored file, which a test compares byte for byte. A new stored
// field needs a row here and a larger count.
const json::Fields<Sprofile, 25> kFileFields{{
    {"id", &Sprofile::Id},
    {"name", &Sprofile::Name},
    {"last_mode", &Sprofile::LastMode},
    {"organization_id", &Sprofile::OrganizationId},
    {"organization", &Sprofile::Organization},
    {"server_id", &Sprofile::ServerId},
    {"server", &Sprofile::Server},
    {"user_id", &Sprofile::UserId},
    {"user", &Sprofile::User},
    {"pre_connect_msg", &Sprofile::PreConnectMsg},
    {"password_mode", &Sprofile::PasswordMode},
    {"token", &Sprofile::Token},
    {"token_ttl", &Sprofile::TokenTtl},
    {"disable_reconnect", &Sprofile::DisableReconnect},
    {"sync_hosts", &Sprofile::SyncHosts},
    {"sync_hash", &Sprofile::SyncHash},
    {"sync_secret", &Sprofile::SyncSecret},
    {"split_tunnel", &Sprofile::SplitTunnel},
    {"conf_path", &Sprofile::ConfPath},
    {"sync_token", &Sprofile::SyncToken},
    {"server_public_key", &Sprofile::ServerPublicKey},
    {"server_box_public_key", &Sprofile::ServerBoxPublicKey},
    {"ovpn_data", &Sprofile::OvpnData},
    {"password", &Sprofile::Password},
    {"autostart", &Sprofile::Autostart},
}};

// Against the file table this adds state and drops split_tunnel, conf_path, password and
// autostart: 25 - 4 + 1 = 22 rows.
const json::Fields<SprofileClient, 22> kClientFields{{
    {"id", &SprofileClient::Id},
    {"name", &SprofileClient::Name},
    {"state", &SprofileClient::State},
    {"last_mode", &SprofileClient::LastMode},
    {"organization_id", &SprofileClient::OrganizationId},
    {"organization", &SprofileClient::Organization},
    {"server_id", &SprofileClient::ServerId},
    {"server", &SprofileClient::Server},
    {"user_id", &SprofileClient::UserId},
    {"user", &SprofileClient::User},
    {"pre_connect_msg", &SprofileClient::PreConnectMsg},
    {"password_mode", &SprofileClient::PasswordMode},
    {"token", &SprofileClient::Token},
    {"token_ttl", &SprofileClient::TokenTtl},
    {"disable_reconnect", &SprofileClient::DisableReconnect},
    {"sync_hosts", &SprofileClient::SyncHosts},
    {"sync_hash", &SprofileClient::SyncHash},
    {"sync_secret", &SprofileClient::SyncSecret},
    {"sync_token", &SprofileClient::SyncToken},
    {"server_public_key", &SprofileClient::ServerPublicKey},
    {"server_box_public_key", &SprofileClient::ServerBoxPublicKey},
    {"ovpn_data", &SprofileClient::OvpnData},
}};

}  // namespace

json::Value encodeRecord(const Sprofile& s) { return json::EncodeFields(kFileFields, s); }

lib::ErrorPtr unmarshalRecord(std::string_view text, Sprofile& s) {
  auto [value, err] = json::Parse(text);
  // Text that does not parse leaves s untouched.
  if (err) return err;
  return json::BindFields(value, kFileFields, s);
}

void to_json(json::Value& out, const SprofileClient& c) { out = json::EncodeFields(kClientFields, c); }

std::string GetPath() { return "/var/lib/quorin-client/profiles"; }

std::string Sprofile::BasePath() const { return joinClean(GetPath(), Id); }

Sprofile Sprofile::Copy() const {
  // Starts from a full copy, so State, Path, Password and AuthErrorCount carry over, as will a
  // field added later unless it is cleared here.
  Sprofile c = *this;
  c.SplitTunnel = false;
  c.ConfPath.clear();
  c.Autostart = false;
  return c;
}

// Slices the record to its base, which keeps the password and the other members of Sprofile out of
// the view.
SprofileClient Sprofile::Client() const { return static_cast<const SprofileClient&>(*this); }

}  // namespace quorin::sprofile
