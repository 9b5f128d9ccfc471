// File helpers shared by the files, paths, temp directory and pid file code.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "service/errortypes/errortypes.h"

namespace quorin::utils {

// Creates path and any missing parent with mode; an existing directory (links
// followed) is fine. Gives 0 or the errno.
int mkdirAll(const std::string& path, mode_t mode);

// The development directory: "dev" beside the program's directory.
std::string devDir();

enum class WriteStep { Create, Write, Close };
struct WriteFailure {
  WriteStep step = WriteStep::Create;
  Err cause;  // null: the file was written and closed
};
// Opens name relative to dirfd with flags (creation flags included) and mode,
// writes data whole and closes, reporting which step failed.
WriteFailure writeWhole(int dirfd, const std::string& name, std::string_view data, mode_t mode, int flags);
// The error of CreateWrite for a failure at shownPath.
[[nodiscard]] Err createWriteError(const WriteFailure& failure, const std::string& shownPath);

}  // namespace quorin::utils
