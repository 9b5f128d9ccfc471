// Self-removal: when the desktop application's bundle is gone, a service
// that runs from inside it stops its connections, unloads the TunTap kernel
// extensions, deletes its installer receipts and launchd property lists and
// exits with status 0.
#pragma once

#include "service/errortypes/errortypes.h"

namespace quorin::autoclean {

struct RemoveErrorTag;
using RemoveError = errortypes::Kind<RemoveErrorTag>;

// No error when there is nothing to do. When the service runs from the
// bundle's install location and the bundle is missing, it cleans up and
// does not return (exit status 0), unless a removal failed: then that
// RemoveError "autoclean: Failed to remove file".
[[nodiscard]] Err CheckAndClean();

// From the install location only: repeats the check every 10 s, 30 times,
// ending at the first failure. One watcher at a time; a further call gives
// the running one 30 checks anew.
void CheckAndCleanWatch();

}  // namespace quorin::autoclean
