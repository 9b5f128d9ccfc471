#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "service/command/command.h"
#include "service/sprofile/internal.h"
#include "service/utils/utils.h"

namespace quorin::sprofile {
namespace {

using errortypes::Errno;
using errortypes::WriteError;
using errortypes::Wrapf;

constexpr mode_t kNewFileMode = 0600;

// A rewrite keeps the mode the file had.
mode_t modeFor(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return kNewFileMode;
}

Err fillSynced(int fd, std::string_view data, mode_t mode) {
  if (Err err = command::WriteAll(fd, data)) return err;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return Errno();
  return nullptr;
}

// Makes the rename itself durable; the new file is in place either way.
void syncDir(const std::string& dir) {
  command::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.Get());
}

}  // namespace

std::string joinClean(const std::string& dir, const std::string& name) { return utils::CleanPath(dir + "/" + name); }

Err replaceFile(const std::string& path, std::string_view data) {
  std::filesystem::path target(path);
  // Hidden and not ending in ".conf": a reload never takes it for a profile.
  // Short, so that any name that fits the directory has a temporary one.
  std::string temp = (target.parent_path() / ".commit-XXXXXX").string();
  command::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Wrapf<WriteError>(Errno(), "sprofile: Failed to create '%s'", temp);
  Err err = fillSynced(fd.Get(), data, modeFor(path));
  if (!err && ::close(fd.Release()) != 0) err = Errno();
  if (err) err = Wrapf<WriteError>(err, "sprofile: Failed to write '%s'", temp);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = Wrapf<WriteError>(Errno(), "sprofile: Failed to replace '%s'", path);
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  syncDir(target.parent_path().string());
  return nullptr;
}

}  // namespace quorin::sprofile
