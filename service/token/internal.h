// Package-private parts of the token store shared by its files.
#pragma once

#include <mutex>

#include "service/token/token.h"

namespace quorin::token {

// Guards the store, the clock and every field of every shared record.
std::mutex& storeLock();

// The two rules of a record, run with storeLock held.
[[nodiscard]] Err initLocked(Token& t);
[[nodiscard]] Err updateLocked(Token& t);

}  // namespace quorin::token
