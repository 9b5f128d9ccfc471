/*
 * One table of JSON keys and record members drives both encoding and binding, so the two
 * directions cannot disagree about a key.
 */
#include "service/handlers/profile_data.h"

#include "lib/json/bind.h"

namespace quorin::handlers {
namespace {

// A member added to the record is neither written nor read until it has a row here, and the 18
// must follow the number of rows. The order of the rows is the order of the encoded keys.
const json::Fields<profileData, 18> kFields{{
    {"id", &profileData::Id},
    {"mode", &profileData::Mode},
    {"org_id", &profileData::OrgId},
    {"user_id", &profileData::UserId},
    {"server_id", &profileData::ServerId},
    {"sync_token", &profileData::SyncToken},
    {"sync_secret", &profileData::SyncSecret},
    {"split_tunnel", &profileData::SplitTunnel},
    {"conf_path", &profileData::ConfPath},
    {"data", &profileData::Data},
    {"username", &profileData::Username},
    {"password", &profileData::Password},
    {"server_public_key", &profileData::ServerPublicKey},
    {"server_box_public_key", &profileData::ServerBoxPublicKey},
    {"token_ttl", &profileData::TokenTtl},
    {"reconnect", &profileData::Reconnect},
    {"timeout", &profileData::Timeout},
    {"autostart", &profileData::Autostart},
}};

}  // namespace

json::Value encodeProfileData(const profileData& d) { return json::EncodeFields(kFields, d); }

lib::ErrorPtr bindProfileData(const json::Value& value, profileData& d) { return json::BindFields(value, kFields, d); }

}  // namespace quorin::handlers
