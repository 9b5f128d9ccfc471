#include <re2/re2.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/log/log.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

using Cut = std::optional<std::string>;

// Every piece between single blanks (two blanks in a row give an empty one).
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    std::size_t at = text.find(separator, from);
    // The last piece is added before the return, so an empty text gives one empty piece, and
    // "utun3 " gives "utun3" and "".
    pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

// The text from the end of marker (and the one separator after it) to the
// first until; nothing when until begins before that.
std::optional<std::string_view> between(std::string_view line, std::string_view marker, std::string_view until) {
  std::size_t i = line.find(marker), j = line.find(until);
  std::size_t from = i + marker.size() + 1;
  // In "netmask first, then ifconfig a b c" until is at 0, before from, and j - from would wrap
  // round to a huge length.
  if (j < from) return std::nullopt;
  return line.substr(from, j - from);
}

const RE2& ipReg() {
  // Built on first use and never deleted, so it stays valid for threads still parsing while the
  // process exits. The outer group spans the whole address, because PartialMatch fills its
  // argument from the first group.
  static const auto* reg = new RE2(
      "((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})");
  return *reg;
}

// "link remote: [AF_INET]203.0.113.5:1194": between the last "]" and the
// last ":", or from the start without a "]".
Cut serverAddress(std::string_view line) {
  // Searching from the right keeps an IPv6 address whole: "[AF_INET6]2001:db8::1:1194" gives
  // "2001:db8::1".
  std::size_t j = line.rfind(':'), i = line.rfind(']');
  std::size_t from = i == std::string_view::npos ? 0 : i + 1;
  if (j < from) return std::nullopt;
  return std::string(line.substr(from, j - from));
}

// Between the last "/" and the "/" before it.
Cut subnetAddress(std::string_view line) {
  std::size_t j = line.rfind('/');
  // With the only slash at 0, j - 1 would wrap to npos and the search would find that same slash
  // again, putting from behind j.
  std::size_t i = j == 0 ? std::string_view::npos : line.rfind('/', j - 1);
  std::size_t from = i == std::string_view::npos ? 0 : i + 1;
  return std::string(line.substr(from, j - from));
}

// "DHCP IP/netmask of 10.8.0.6/255.255.255.0": from the last blank before
// the last "/".
Cut dhcpAddress(std::string_view line) {
  std::size_t j = line.rfind('/');
  std::size_t i = j == 0 ? std::string_view::npos : line.rfind(' ', j - 1);
  std::size_t from = i == std::string_view::npos ? 0 : i + 1;
  return std::string(line.substr(from, j - from));
}

// "ifconfig utun3 10.8.0.6 10.8.0.5 mtu 1500 netmask ...": the second word.
Cut ifconfigAddress(std::string_view line) {
  auto text = between(line, "ifconfig", "netmask");
  if (!text) return std::nullopt;
  auto pieces = split(*text, ' ');
  if (pieces.size() < 3) return std::nullopt;
  return std::string(pieces[1]);
}

// "ip addr add dev tun0 10.8.0.6/24 broadcast ...", or any address in the
// line without "broadcast".
Cut ipAddress(std::string_view line) {
  std::string address;
  if (line.find("broadcast") != std::string_view::npos) {
    auto text = between(line, "ip addr add dev", "broadcast");
    if (!text) return std::nullopt;
    auto pieces = split(*text, ' ');
    if (pieces.size() < 2) return std::nullopt;
    auto parts = split(pieces[1], '/');
    if (parts.size() < 2) return std::nullopt;
    address = parts[0];
  } else {
    re2::StringPiece match;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ipReg(), &match)) return std::nullopt;
    address = std::string(match.data(), match.size());
  }
  if (address.empty()) return std::nullopt;
  return address;
}

// "ECHO:" opens the message, after OpenVPN's time stamp when it has one.
bool isEcho(std::string_view line) {
  static const auto* echo = new RE2(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (us=\d+ +)?)?ECHO:)");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *echo);
}

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

// OpenVPN's own report of a failed socket call: the call, no quoted text,
// the error at the end. A proxy's reply or a server's control message may
// carry the same words, and must not restart everyone's connections.
bool isAddressError(std::string_view line) {
  static const auto* form = new RE2(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (us=\d+ +)?)?(write|read|TCP|UDP|TCP/UDP|TCPv4|TCPv6|UDPv4|UDPv6)\b[^']*: )"
      R"(Can't assign requested address \(code=49\)$)");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *form);
}

}  // namespace

OutputLine classifyOutputLine(std::string_view line, bool authFailed) {
  // The up script echoes what the server pushed, and OpenVPN prints a
  // pushed or configured echo: that text is not OpenVPN's own and must not
  // pass for it.
  if (line.starts_with("dhcp-option ") || (contains(line, "ECHO:") && isEcho(line))) return {};

  if (contains(line, "Initialization Sequence Completed")) return {OutputLine::Connected};
  if (contains(line, "Inactivity timeout (--inactive)")) return {OutputLine::Inactive};
  if (contains(line, "Inactivity timeout")) return {OutputLine::InactivityTimeout};
  // The pattern only for lines that hold the words: every line comes here.
  if (contains(line, "Can't assign requested address (code=49)") && isAddressError(line)) {
    return {OutputLine::AddressError};
  }
  if (contains(line, "AUTH_FAILED") || (contains(line, "auth-failure") && !authFailed)) {
    return {OutputLine::AuthFailure};
  }
  if (contains(line, "link remote:")) return {OutputLine::ServerAddress, serverAddress(line)};
  if (contains(line, "network/local/netmask")) return {OutputLine::ClientAddress, subnetAddress(line)};
  if (contains(line, "DHCP IP/netmask")) return {OutputLine::ClientAddress, dhcpAddress(line)};
  if (contains(line, "ifconfig") && contains(line, "netmask")) {
    return {OutputLine::ClientAddress, ifconfigAddress(line)};
  }
  if (contains(line, "ip addr add dev")) return {OutputLine::ClientAddress, ipAddress(line)};
  return {};
}

void Profile::parseLine(const std::string& line) {
  struct stat st {};
  if (::stat(ConfPath.c_str(), &st) == 0) {
    pushOutput(line);
  } else {
    log::Info("Missing conf file, profile log will not be written.");
  }
  log::Info("New Line received:", {{"line", line}});

  OutputLine parsed = classifyOutputLine(line, authFailed);
  switch (parsed.kind) {
    case OutputLine::Connected:
      connected();
      break;
    case OutputLine::Inactive:
      publish("inactive", *this);
      stop = true;
      break;
    case OutputLine::InactivityTimeout:
      runTask([self = shared_from_this()] { inactivityRestart(self); });
      break;
    case OutputLine::AddressError:
      addressError(shared_from_this());
      break;
    case OutputLine::AuthFailure:
      authFailure();
      break;
    case OutputLine::ServerAddress:
      setAddress(&Profile::ServerAddr, std::move(parsed.address));
      break;
    case OutputLine::ClientAddress:
      setAddress(&Profile::ClientAddr, std::move(parsed.address));
      break;
    case OutputLine::Other:
      break;
  }
}

void Profile::setAddress(std::string Profile::*field, std::optional<std::string> value) {
  if (!value) return;
  {
    std::lock_guard hold(stateLock);
    this->*field = std::move(*value);
  }
  // Comes after the write, so the event carries the new address, and after the block, so the
  // non-recursive stateLock is free again.
  update();
}

void Profile::connected() {
  {
    std::lock_guard hold(stateLock);
    Status = "connected";
    // The backdate is taken off before rounding to whole seconds: with 5 s, Unix time 1000 is
    // stored as 995.
    auto now = std::chrono::duration_cast<std::chrono::seconds>((utils::WallNow() - kConnectedBackdate).time_since_epoch());
    Timestamp = now.count();
  }
  update();
  if (token) token->SetValid();
  runTask([] { utils::ClearDNSCache(); });
}

void Profile::authFailure() {
  stop = true;
  authFailed = true;
  if (token) std::ignore = token->Init();
  const utils::MonoTime now = utils::MonoNow();
  if (lastAuthErr && now - *lastAuthErr <= kAuthEventGap) return;
  lastAuthErr = now;
  publish("auth_error", *this);
  if (SystemProfile) {
    const std::string& id = SystemProfile->Id;
    const std::int64_t count = SystemProfile->AuthErrorCount;
    if (count >= kAuthErrorLimit) {
      log::Error("profile: Stopping system profile due to authentication errors", {{"profile_id", id}});
      SystemProfile->State = false;
      sprofile::Deactivate(id);
      sprofile::SetAuthErrorCount(id, 0);
    } else {
      sprofile::SetAuthErrorCount(id, count + 1);
    }
  }
  utils::Sleep(kAuthPause);
}

void Profile::inactivityRestart(const ProfilePtr& p) {
  ProfilePtr copy;
  std::optional<Restart> restart;
  {
    std::lock_guard hold(restartLock());
    if (p->stop) return;
    copy = p->Copy();
    restart.emplace(copy->Id);
  }
  std::ignore = p->Stop(false);
  p->Wait();
  if (!copy->Reconnect) return;
  if (Err err = restart->Start(*copy)) log::Error("profile: Restart error", {{"error", err}});
}

void Profile::addressError(const ProfilePtr& p) {
  // One restart of everything pending at a time, however many lines ask.
  static std::atomic<bool> pending = false;
  if (pending.exchange(true)) return;
  runTask([p] {
    const bool waited = utils::Pause(kAddressErrorDelay, Profiles().shuttingDown);
    pending = false;
    if (waited && !p->stop) std::ignore = RestartProfiles(true);
  });
}

}  // namespace quorin::profile
