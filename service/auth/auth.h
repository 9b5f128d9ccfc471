// The API key: the one shared secret that guards the local API, kept in a
// file that the desktop application reads.
#pragma once

#include <string>

#include "service/errortypes/errortypes.h"

namespace quorin::auth {

struct WriteErrorTag;
using WriteError = errortypes::Kind<WriteErrorTag>;

// Written only by Init, during start-up before any request can arrive; only
// read afterwards.
extern std::string Key;

// Takes the key from the key file, or makes a new one there: a missing
// file, a blank one, and one that anyone but root may have written (not a
// regular file owned by root without group or other write permission) get
// a new key of 64 characters from [A-Za-z0-9] in a new file of mode 0644.
[[nodiscard]] Err Init();

}  // namespace quorin::auth
