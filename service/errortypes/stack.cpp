/*
 * Records the stack of a new error as bare addresses and turns them into names, files and lines
 * only when somebody asks for them. The lookup runs under call_once, so several threads may ask
 * the same error for its frames at the same time.
 */
#include <boost/stacktrace.hpp>

#include "service/errortypes/errortypes.h"

namespace quorin::errortypes {
namespace {
constexpr int kMaxFrames = 200;
// This function and the maker that called it.
constexpr int kOwnFrames = 2;

Frame resolve(void* address) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  // A return address points after the call; look up the call itself.
  boost::stacktrace::frame call(reinterpret_cast<void*>(pc - 1));
  // The frame keeps the unshifted pc; pc - 1 serves the lookup alone.
  Frame frame{call.name(), call.source_file(), static_cast<unsigned>(call.source_line()), pc};
  if (frame.name.empty()) frame.name = "unknown";
  if (frame.file.empty()) frame.file = "unknown";
  return frame;
}
}  // namespace

namespace detail {
std::vector<void*> CaptureCallerStack() {
  std::vector<void*> out;
  boost::stacktrace::stacktrace trace(kOwnFrames, kMaxFrames);
  out.reserve(trace.size());
  for (const auto& frame : trace) out.push_back(const_cast<void*>(frame.address()));
  return out;
}
}  // namespace detail

const std::vector<Frame>& StackError::Frames() const {
  std::call_once(resolved_, [this] {
    frames_.reserve(addresses_.size());
    for (void* address : addresses_) frames_.push_back(resolve(address));
  });
  return frames_;
}

std::string StackError::GetStack() const {
  std::string out;
  for (const Frame& f : Frames()) {
    out += f.name;
    out += '\n';
    out += fmt::format("\t{}:{} +0x{:x}\n", f.file, f.line, f.pc);
  }
  return out;
}

}  // namespace quorin::errortypes
