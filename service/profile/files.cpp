#include <fcntl.h>
#include <unistd.h>

#include "service/profile/internal.h"

namespace quorin::profile {

std::pair<std::string, Err> writeRunFile(const utils::TempDir& dir, const std::string& name, std::string_view data,
                                         mode_t mode) {
  Err err = dir.CreateWrite(name, data, mode);
  // OpenVPN must never read a partial file.
  if (err) ::unlinkat(dir.Fd(), name.c_str(), 0);
  return {dir.Join(name), err};
}

}  // namespace quorin::profile
