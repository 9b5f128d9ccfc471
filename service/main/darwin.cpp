/*
 * Turns the major number of the kernel release into two flags and stores them in shared constants,
 * which stay untouched when uname fails.
 */
#include <charconv>

#include "service/constants/constants.h"
#include "service/main/main.h"
#include "service/utils/utils.h"

namespace quorin::main {

DarwinFlags ParseDarwinRelease(std::string_view output) {
  std::string_view major = output.substr(0, output.find('.'));
  int version = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), version);
  // The number must use up the whole part: "17a" stops early at "a", and a value too large for int
  // sets ec.
  if (ec != std::errc() || end != major.data() + major.size() || major.empty()) return {};
  if (version == 17) return {.macos17 = true};
  return {.macos10 = version < 20};
}

void SetDarwinFlags() {
  auto [output, err] = utils::ExecOutput("uname", {"-r"});
  if (err) return;
  DarwinFlags flags = ParseDarwinRelease(output);
  constants::Macos17 = flags.macos17;
  constants::Macos10 = flags.macos10;
}

}  // namespace quorin::main
