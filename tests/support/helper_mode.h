// Helper processes: a test starts its own program again, with this variable
// set, to run one case of the suite "Helper" as another process.
#pragma once

namespace quorin::test_support {

inline constexpr const char* kHelperVariable = "QUORIN_TEST_HELPER";
inline constexpr const char* kHelperSuite = "Helper.*";

}  // namespace quorin::test_support
