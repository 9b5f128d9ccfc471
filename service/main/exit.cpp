/*
 * Flushes the stdio streams, writes one panic line straight to standard error and leaves with
 * status 2, running no destructors or atexit handlers.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/log/log.h"
#include "service/main/main.h"

namespace quorin::main {

void ExitUnrecoverable(const std::string& text) {
  const std::string line = "panic: " + text + "\n";
  std::fflush(nullptr);
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(2);
}

void ExitUnrecoverable(std::exception_ptr failure) { ExitUnrecoverable(log::AnyOf(failure).content); }

}  // namespace quorin::main
