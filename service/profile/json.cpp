/*
 * Turns profiles and output events into JSON objects with fixed keys; keys that have no source
 * here carry empty strings or null.
 */
#include "service/profile/internal.h"

namespace quorin::profile {

void to_json(json::Value& out, const Profile& p) {
  // Held over the whole copy, so status, timestamp and addresses show one moment of the record.
  std::lock_guard hold(p.stateLock);
  out = json::Value{
      {"id", p.Id},
      {"mode", p.Mode},
      {"iface", ""},
      {"tun_iface", ""},
      {"Routes", nullptr},
      {"Routes6", nullptr},
      {"reconnect", p.Reconnect},
      {"status", p.Status},
      {"timestamp", p.Timestamp},
      {"gateway_addr", ""},
      {"gateway_addr6", ""},
      {"server_addr", p.ServerAddr},
      {"client_addr", p.ClientAddr},
      {"mac_addr", ""},
      {"mac_addrs", nullptr},
  };
}

void to_json(json::Value& out, const OutputData& d) { out = json::Value{{"id", d.Id}, {"output", d.Output}}; }

}  // namespace quorin::profile
