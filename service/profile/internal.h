// Package-private parts of the connection engine shared by its files.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "lib/json/json.h"
#include "service/profile/profile.h"

namespace quorin::profile {

// Profile ids to their shared records. Read under the read lock, changed
// only under the write lock; taken before any profile's stateLock.
struct Registry {
  std::shared_mutex lock;
  std::map<std::string, ProfilePtr> profiles;
};

// The one registry, never destroyed.
Registry& Profiles();
// Removes p's id only while the registry still maps it to p itself, so a
// stale record never removes its successor. True when it removed it.
bool removeProfile(const Profile* p);

// Data of an "output" event.
struct OutputData {
  std::string Id;
  std::string Output;
};
void to_json(json::Value& out, const OutputData& d);

}  // namespace quorin::profile
