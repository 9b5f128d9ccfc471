/*
 * Feeds release texts to ParseDarwinRelease and checks both flags, with majors on either side of
 * 17 and 20 and texts that are no number.
 */
#include <gtest/gtest.h>

#include <vector>

#include "service/main/main.h"

namespace quorin::main {
namespace {

struct ReleaseCase {
  const char* output;
  bool macos17;
  bool macos10;
};

// The long row of nines overflows int, so it ends with neither flag, just as the empty text does.
TEST(Darwin, ReleaseTable) {
  const std::vector<ReleaseCase> cases = {
      {"17.7.0\n", true, false}, {"19.6.0\n", false, true}, {"16.7.0\n", false, true},
      {"20.6.0\n", false, false}, {"22.1.0\n", false, false},
      // Without a "." the line feed stays in the number.
      {"17\n", false, false}, {"17", true, false}, {"", false, false}, {"x.1\n", false, false},
      {"17a.1\n", false, false}, {"99999999999999999999.1", false, false},
  };
  for (const ReleaseCase& c : cases) {
    DarwinFlags flags = ParseDarwinRelease(c.output);
    EXPECT_EQ(flags.macos17, c.macos17) << c.output;
    EXPECT_EQ(flags.macos10, c.macos10) << c.output;
  }
}

}  // namespace
}  // namespace quorin::main
