#include <array>

#include "standins/scutil.h"
#include "standins/standins.h"

namespace quorin::standins::scutil {

namespace {

constexpr std::string_view storeName = "scutil";
constexpr std::string_view globalIpv4 = "State:/Network/Global/IPv4";
constexpr std::string_view globalDns = "State:/Network/Global/DNS";
// The entries of a service's DNS that make up the global DNS.
constexpr std::array<std::string_view, 3> dnsEntries = {"DomainName", "SearchDomains",
                                                         "ServerAddresses"};

std::string serviceDnsKey(std::string_view domain, std::string_view service) {
  return std::string(domain) + ":/Network/Service/" + std::string(service) + "/DNS";
}

// The default is returned but not saved here; the file appears with the first change that is
// written.
Json storeOrDefault(const LockedJson& file) {
  auto store = file.Read();
  if (!store) return DefaultStore();
  if (!store->is_object()) throw Failure("corrupt store: not an object");
  return std::move(*store);
}

// Gives nullopt when the IPv4 entry or its service is missing or has the wrong type, so
// FollowPrimaryDns leaves the global DNS alone.
std::optional<std::string> primaryService(const Json& store) {
  auto ipv4 = store.find(globalIpv4);
  if (ipv4 == store.end() || !ipv4->is_object()) return std::nullopt;
  auto service = ipv4->find("PrimaryService");
  if (service == ipv4->end() || !service->is_string()) return std::nullopt;
  return service->get<std::string>();
}

}  // namespace

// The global DNS equals the service's State DNS, just as FollowPrimaryDns would derive it. There
// is no Setup entry.
Json DefaultStore() {
  const std::string service(DefaultServiceId);
  const Json dns = {{"ServerAddresses", Json::array({"192.168.1.1"})}};
  return {
      {std::string(globalIpv4),
       {{"PrimaryInterface", "en0"}, {"PrimaryService", service}, {"Router", "192.168.1.1"}}},
      {std::string(globalDns), dns},
      {serviceDnsKey("State", service), dns},
  };
}

Json ReadStore() {
  LockedJson file(storeName, LockedJson::Mode::Shared);
  return storeOrDefault(file);
}

void UpdateStore(const std::function<bool(Json& store)>& change) {
  LockedJson file(storeName, LockedJson::Mode::Exclusive);
  Json store = storeOrDefault(file);
  if (change(store)) file.Write(store);
}

void FollowPrimaryDns(Json& store, std::string_view key) {
  auto service = primaryService(store);
  if (!service) return;
  const std::string state = serviceDnsKey("State", *service);
  const std::string setup = serviceDnsKey("Setup", *service);
  // The global DNS key is not among these, so a value set there directly stays until one of the
  // three changes.
  if (key != globalIpv4 && key != state && key != setup) return;
  // Setup entries, set by hand, win over the State ones.
  Json merged = Json::object();
  // Setup comes second and overwrites entry by entry: servers from Setup replace those from State,
  // while a DomainName found only in State is kept.
  for (const auto& source : {state, setup}) {
    auto dict = store.find(source);
    if (dict == store.end() || !dict->is_object()) continue;
    for (auto entry : dnsEntries) {
      if (auto it = dict->find(entry); it != dict->end()) merged[std::string(entry)] = *it;
    }
  }
  // With nothing to merge the key goes away entirely, so a lookup reports it missing instead of
  // showing an empty dictionary.
  if (merged.empty()) {
    store.erase(std::string(globalDns));
  } else {
    store[std::string(globalDns)] = std::move(merged);
  }
}

}  // namespace quorin::standins::scutil
