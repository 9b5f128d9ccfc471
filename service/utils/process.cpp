#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <sstream>

#ifdef __APPLE__
#include <libproc.h>
#endif

#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

#ifndef __APPLE__
// Field 22 of /proc/<pid>/stat: clock ticks from boot to the process's
// start. The command name before it may hold spaces and parentheses, so the
// fields are counted from the last ")".
std::optional<std::uint64_t> startTicks(pid_t pid) {
  auto [stat, rc] = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (rc != 0 || close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  constexpr int kFieldsBeforeStart = 22 - 3;  // state (field 3) up to field 21
  std::string field;
  for (int i = 0; i < kFieldsBeforeStart; ++i) fields >> field;
  std::uint64_t ticks = 0;
  if (!(fields >> field)) return std::nullopt;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

// Called directly: this C library's header lacks C linkage for them.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
#else
// Microseconds since the epoch at the process's start.
std::optional<std::uint64_t> startTicks(pid_t pid) {
  proc_bsdinfo info;
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return std::nullopt;
  return std::uint64_t{info.pbi_start_tvsec} * 1'000'000 + info.pbi_start_tvusec;
}
#endif

}  // namespace

std::string ExecutablePath(pid_t pid) {
#ifdef __APPLE__
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = ::proc_pidpath(pid, buf, sizeof buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
#endif
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  // A replaced executable still names the path it ran from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<std::uint64_t> start = startTicks(pid);
  std::string exe = ExecutablePath(pid);
  if (!start || exe.empty()) return std::nullopt;
  return ProcessIdentity{*start, std::move(exe)};
}

PinnedProcess PinnedProcess::Open(pid_t pid, const std::function<bool(pid_t)>& expected) {
  PinnedProcess pinned;
  if (pid <= 0) return pinned;
  pinned.fd_.Reset(pidfdOpen(pid));
  // Still alive after the check: the pid named the pinned process all along.
  if (pinned.fd_ && !(expected(pid) && pinned.Signal(0))) pinned.fd_.Reset();
  return pinned;
}

bool PinnedProcess::Signal(int sig) const { return fd_ && pidfdSignal(fd_.Get(), sig) == 0; }

bool PinnedProcess::EndedBy(std::chrono::steady_clock::time_point deadline) const {
  if (!fd_) return true;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fd{fd_.Get(), POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
    if (ready > 0) return true;
    // Polling failed: there is nothing to wait on.
    if (ready < 0 && errno != EINTR) return true;
    if (ready == 0 && left <= 0) return false;
  }
}

}  // namespace quorin::utils
