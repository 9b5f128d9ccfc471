/*
 * Asks stat() about a path and takes ENOENT alone as absence; other failures, such as ENOTDIR,
 * come back as errors.
 */
#include <sys/stat.h>

#include <cerrno>

#include "service/main/main.h"

namespace quorin::main {

std::pair<bool, Err> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, nullptr};
  if (errno == ENOENT) return {false, nullptr};
  return {false, errortypes::Errno()};
}

}  // namespace quorin::main
