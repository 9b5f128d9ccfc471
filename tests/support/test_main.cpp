#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/helper_mode.h"

namespace {

// Helper cases are entry points of helper processes, not tests: outside a
// helper process they are neither listed (ctest registers what is listed)
// nor run.
void leaveOutHelperCases() {
  if (std::getenv(quorin::test_support::kHelperVariable)) return;
  std::string filter = GTEST_FLAG_GET(filter);
  filter += filter.find('-') == std::string::npos ? "-" : ":";
  filter += quorin::test_support::kHelperSuite;
  GTEST_FLAG_SET(filter, filter);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  leaveOutHelperCases();
  return RUN_ALL_TESTS();
}
