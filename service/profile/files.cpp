/*
 * Writes the files of one run, the filtered configuration and three scripts, into the directory
 * that utils::OpenTempDir opens. The Profile methods choose name, content, mode and failure
 * message; writeInTempDir opens the directory and wraps errors, and writeRunFile does the write
 * and its cleanup.
 */
#include <fcntl.h>
#include <unistd.h>

#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

// Owner only: a configuration can hold private keys and credentials inline.
constexpr mode_t kConfigMode = 0600;
constexpr mode_t kScriptMode = 0755;

// One file of the run in the prepared per-connection directory; a failed
// write is reported with message.
std::pair<std::string, Err> writeInTempDir(const std::string& name, std::string_view data, mode_t mode,
                                           const char* message) {
  auto [dir, err] = utils::OpenTempDir();
  // Without a directory there is no path to give, and the error keeps its own type instead of
  // becoming a WriteError.
  if (err) return {"", err};
  auto [path, writeErr] = writeRunFile(dir, name, data, mode);
  if (writeErr) return {path, errortypes::Wrap<WriteError>(writeErr, message)};
  return {path, nullptr};
}

}  // namespace

std::pair<std::string, Err> writeRunFile(const utils::TempDir& dir, const std::string& name, std::string_view data,
                                         mode_t mode) {
  Err err = dir.CreateWrite(name, data, mode);
  // OpenVPN must never read a partial file.
  if (err) ::unlinkat(dir.Fd(), name.c_str(), 0);
  // The path comes back even with an error.
  return {dir.Join(name), err};
}

std::pair<std::string, Err> Profile::write() {
  return writeInTempDir(Id, FilterConfig(Data), kConfigMode, "profile: Failed to write profile");
}

std::pair<std::string, Err> Profile::writeUp() {
  return writeInTempDir(Id + "-up.sh", upScript, kScriptMode, "profile: Failed to write up script");
}

std::pair<std::string, Err> Profile::writeDown() {
  return writeInTempDir(Id + "-down.sh", downScript, kScriptMode, "profile: Failed to write down script");
}

std::pair<std::string, Err> Profile::writeBlock() {
  return writeInTempDir(Id + "-block.sh", blockScript, kScriptMode, "profile: Failed to write block script");
}

}  // namespace quorin::profile
