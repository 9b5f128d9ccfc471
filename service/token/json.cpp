/*
 * Turns a token into its public JSON form, leaving out the secret value and both server keys; it
 * takes no lock, so a shared record should be passed as a Copy.
 */
#include <fmt/format.h>

#include <ctime>

#include "service/token/token.h"

namespace quorin::token {
namespace {

// RFC 3339 with the fraction to nanoseconds, trailing zeros dropped, and the
// local zone's offset ("Z" for UTC).
std::string formatTime(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past even before 1970, so the fraction is never negative: -0.25 s
  // gives second -1 and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  ::localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // For 120000000 ns the last non-zero digit is at index 1, which leaves ".12"; the check for
    // zero guarantees that such a digit exists.
    out += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  // An offset of -12600 seconds becomes "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

void to_json(json::Value& out, const Token& t) {
  out = json::Value::object();
  out["profile"] = t.Profile;
  out["timestamp"] = formatTime(t.Timestamp.Wall);
  out["ttl"] = t.Ttl;
  out["valid"] = t.Valid;
}

}  // namespace quorin::token
