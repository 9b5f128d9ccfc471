#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "lib/log/log.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

// Where the failure was raised when it carries that place; by the time the
// guard sees it, the stack has unwound to the guard itself.
std::string stackOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const errortypes::Panic& panic) {
    const Err& value = panic.Value();
    if (value && value->Record()) return value->Record()->GetStack();
  } catch (...) {
  }
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

}  // namespace

void RunGuarded(const std::string& message, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    log::Any value = log::AnyOf(std::current_exception());
    log::Error(message, {{"stack", stackOf(std::current_exception())}, {"panic", value}});
    // The failure goes on as an uncaught one would, but without abort():
    // its text on standard error and the status of an unrecoverable error.
    const std::string text = "panic: " + value.content + "\n";
    std::fflush(nullptr);
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    std::_Exit(2);
  }
}

}  // namespace quorin::utils
