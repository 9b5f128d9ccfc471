#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "service/autoclean/autoclean.h"
#include "service/autoclean/internal.h"
#include "service/profile/profile.h"
#include "service/utils/utils.h"

namespace quorin::autoclean {
namespace {

// Anything but a clear "does not exist" counts as present.
bool bundleMissing() {
  struct stat st {};
  return ::stat(kBundlePath, &st) != 0 && errno == ENOENT;
}

// The same as the shutdown, so that no root OpenVPN and no VPN DNS outlive
// the service.
void stopProfiles() {
  profile::Shutdown();
  const auto snapshot = profile::GetProfiles();
  for (const auto& [id, p] : snapshot) std::ignore = p->Stop(false);
  for (const auto& [id, p] : snapshot) p->Wait();
}

Err removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? errortypes::Foreign("remove " + path + ": " + ec.message()) : nullptr;
}

}  // namespace

Err clean() {
  for (const char* extension : kExtensions) {
    // Often not loaded at all; the removals matter more.
    std::ignore = utils::ExecOutput("kextunload", {"-b", extension});
  }
  Err last;
  for (const char* path : kRemovedPaths) {
    if (Err err = removeAll(path)) last = err;
  }
  return last ? errortypes::Wrap<RemoveError>(last, "autoclean: Failed to remove file") : nullptr;
}

Err CheckAndClean() {
  if (utils::GetRootDir() != kInstallLocation || !bundleMissing()) return nullptr;
  if (Err err = clean()) return err;
  stopProfiles();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quorin::autoclean
