#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

#include "service/utils/files_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr mode_t kPidMode = 0644;
// Time the earlier instance gets to begin its shutdown.
constexpr auto kTakeOverPause = std::chrono::seconds(2);

// The recorded number, or 0 when the text holds none.
long long parseRecorded(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Whether pid runs this program: the same executable file, or one that was
// at the same path (an earlier build replaced since).
bool runsThisProgram(pid_t pid) {
  struct stat mine, other;
  if (::stat("/proc/self/exe", &mine) == 0 && ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 &&
      mine.st_dev == other.st_dev && mine.st_ino == other.st_ino) {
    return true;
  }
  std::string path = ExecutablePath(pid);
  return !path.empty() && path == ExecutablePath(::getpid());
}

// Sends SIGINT to an earlier instance; false when pid is not one. The
// process is held while it is checked, so a reused pid is never signalled.
bool interruptEarlierInstance(long long recorded) {
  if (recorded <= 0 || recorded > INT_MAX || recorded == ::getpid()) return false;
  PinnedProcess process = PinnedProcess::Open(static_cast<pid_t>(recorded), runsThisProgram);
  if (!process) return false;
  process.Signal(SIGINT);
  return true;
}

}  // namespace

Err PidInit() {
  std::string path = GetPidPath();
  auto [text, rc] = ReadFile(path);
  if (rc != 0 && rc != ENOENT) {
    return errortypes::Wrapf<errortypes::ReadError>(errortypes::Errno(rc), "utils: Failed to read %s", path);
  }
  long long recorded = rc == 0 ? parseRecorded(text) : 0;

  ::unlink(path.c_str());
  WriteFailure failure =
      writeWhole(AT_FDCWD, path, std::to_string(::getpid()), kPidMode, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (failure.cause) return errortypes::Wrap<errortypes::WriteError>(failure.cause, "utils: Failed to write pid");

  if (interruptEarlierInstance(recorded)) Sleep(kTakeOverPause);
  return nullptr;
}

}  // namespace quorin::utils
