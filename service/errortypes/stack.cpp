#include <dlfcn.h>
#include <link.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include "service/errortypes/internal.h"

namespace quorin::errortypes {
namespace {
constexpr int kMaxFrames = 200;
// This function and the maker that called it.
constexpr int kOwnFrames = 2;

// Names come from the dynamic symbol tables (the program exports its own)
// and, for the program's functions of internal linkage, from its static
// symbol table; the file is the object the code lies in. Reading debug
// information for files and lines would keep tens of megabytes resident.
std::vector<Frame> resolve(const std::vector<void*>& addresses) {
  std::vector<Frame> frames;
  frames.reserve(addresses.size());
  std::vector<UnnamedFrame> unnamed;
  for (void* address : addresses) {
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    Frame& frame = frames.emplace_back(Frame{"unknown", "unknown", 0, pc});
    Dl_info info{};
    link_map* object = nullptr;
    // A return address points after the call; look up the call itself.
    const std::uintptr_t call = pc - 1;
    if (::dladdr1(reinterpret_cast<void*>(call), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0) {
      continue;
    }
    if (info.dli_fname && *info.dli_fname) frame.file = info.dli_fname;
    if (info.dli_sname) {
      frame.name = boost::core::demangle(info.dli_sname);
    } else if (object && object->l_name && !*object->l_name) {  // the program itself
      unnamed.push_back({call - object->l_addr, &frame});
    }
  }
  nameFromProgramSymbols(std::move(unnamed));
  return frames;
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
  std::call_once(resolved_, [this] { frames_ = resolve(addresses_); });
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
