#include <cxxabi.h>
#include <dlfcn.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <cstdlib>
#include <memory>

#include "service/errortypes/errortypes.h"

namespace quorin::errortypes {
namespace {
constexpr int kMaxFrames = 200;
// This function and the maker that called it.
constexpr int kOwnFrames = 2;

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// Names come from the dynamic symbol tables alone (the program exports its
// own), the file is the object the code lies in: reading debug information
// would keep tens of megabytes resident for good. Functions of internal
// linkage have no name there.
Frame resolve(void* address) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  Frame frame{"unknown", "unknown", 0, pc};
  Dl_info info{};
  // A return address points after the call; look up the call itself.
  if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0) return frame;
  if (info.dli_sname) frame.name = demangled(info.dli_sname);
  if (info.dli_fname && *info.dli_fname) frame.file = info.dli_fname;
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
