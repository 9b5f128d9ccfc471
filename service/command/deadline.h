// Package-private: deadlines of the waits inside command.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "service/command/command.h"

namespace quorin::command {

// Milliseconds for poll: -1 without a deadline, rounded up so that a wait
// never ends before its deadline.
inline int pollTimeout(std::optional<Process::Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Process::Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace quorin::command
