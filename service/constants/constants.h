// Process-wide mode flags: written once by start-up before any other thread
// exists, only read afterwards.
#pragma once

namespace quorin::constants {
inline bool Development = false;
inline bool Macos10 = false;
inline bool Macos17 = false;
}  // namespace quorin::constants
