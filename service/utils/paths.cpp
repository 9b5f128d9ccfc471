#include <unistd.h>

#include <cerrno>
#include <climits>

#include "service/constants/constants.h"
#include "service/utils/files_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr const char* kPrflTempFilesPath = "/var/lib/quorin-client/profiles/temp";

// Arguments in cmdline end with NUL, so the text before the first one is argument zero as the
// program was started, links unresolved.
std::string argumentZero() {
  auto [cmdline, rc] = ReadFile("/proc/self/cmdline");
  if (rc != 0) throw errortypes::Panic(errortypes::Errno(rc));
  return cmdline.substr(0, cmdline.find('\0'));
}

// Never gives an empty text, which the front() call in rootDirOnce relies on: "linked" gives ".",
// "/linked" gives "/".
std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file of the development directory, or of its subdirectory, which is
// created first.
std::string devFile(const std::string& subdir, const char* name) {
  std::string dir = subdir.empty() ? devDir() : devDir() + "/" + subdir;
  if (int rc = mkdirAll(dir, kDirMode)) {
    throw errortypes::Panic(errortypes::Wrap<IoError>(errortypes::Errno(rc), "utils: Failed to create dev directory"));
  }
  return dir + "/" + name;
}

std::string rootDirOnce() {
  std::string dir = dirOf(argumentZero());
  if (dir.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) throw errortypes::Panic(errortypes::Errno());
    // The working directory of the first call counts, so a chdir before it would move the root.
    dir = std::string(cwd) + "/" + dir;
  }
  return CleanPath(dir);
}

}  // namespace

// Worked out once: the development paths ask for it on every log entry.
std::string GetRootDir() {
  // A Panic leaves the static unset, and the next call tries again.
  static const std::string root = rootDirOnce();
  return root;
}

// A root of /opt/app/bin gives /opt/app/dev; nothing is created here.
std::string devDir() { return CleanPath(GetRootDir() + "/../dev"); }

std::string GetAuthPath() { return constants::Development ? devFile("", "auth") : "/var/run/quorin.auth"; }

std::string GetLogPath() { return constants::Development ? devFile("log", "quorin.log") : "/var/log/quorin.log"; }

std::string GetLogPath2() {
  return constants::Development ? devFile("log", "quorin.log.1")
                                : "/Applications/Quorin Connect Client.app/Contents/Resources/quorin.log.1";
}

std::string GetPidPath() { return constants::Development ? devFile("", "quorin.pid") : "/var/run/quorin.pid"; }

std::string GetRunsPath() { return constants::Development ? devFile("", "runs") : "/var/run/quorin-runs"; }

std::string GetPrflTempFilesPath() {
  if (int rc = mkdirAll(kPrflTempFilesPath, kDirMode)) {
    throw errortypes::Panic(
        errortypes::Wrap<IoError>(errortypes::Errno(rc), "utils: Failed to create profiles temp directory"));
  }
  return kPrflTempFilesPath;
}

}  // namespace quorin::utils
