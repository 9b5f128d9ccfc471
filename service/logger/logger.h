// Sets up the process-wide logger of lib/log for the service: the console
// line format on standard error and the log file with its one rotated
// generation.
#pragma once

namespace quorin::logger {

// Installs the formatter, the file hook and the Info threshold, and ignores
// SIGPIPE from then on; the first step of start-up.
void Init();

}  // namespace quorin::logger
