#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "lib/log/log.h"
#include "service/utils/utils.h"

namespace quorin::utils {

void RunGuarded(const std::string& message, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    log::Any value = log::AnyOf(std::current_exception());
    log::Error(message, {{"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}, {"panic", value}});
    // The failure goes on as an uncaught one would, but without abort():
    // its text on standard error and the status of an unrecoverable error.
    const std::string text = "panic: " + value.content + "\n";
    std::fflush(nullptr);
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    std::_Exit(2);
  }
}

}  // namespace quorin::utils
