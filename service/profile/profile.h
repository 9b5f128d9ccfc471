// Connection profiles: the OpenVPN configuration and the scripts written for
// each run of a profile.
#pragma once

#include <string>
#include <string_view>

namespace quorin::profile {

// The configuration text written for OpenVPN: data without the lines that
// would, as OpenVPN reads them, run a program or load a library, write or
// hand out a local file, open a control port or take OpenVPN out of the
// service's supervision. Every other line is copied byte for byte and ended
// by one line feed.
std::string FilterConfig(std::string_view data);

// The scripts beside the configuration: the up script puts the DNS that the
// server pushed into the dynamic store and saves what it replaces, the down
// script removes the connection's keys, the block script does nothing.
extern const std::string_view upScript;
extern const std::string_view downScript;
extern const std::string_view blockScript;

}  // namespace quorin::profile
