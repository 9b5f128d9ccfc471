#include <cstdlib>
#include <system_error>
#include <tuple>

#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr int kFlushRepeats = 3;
constexpr auto kFlushInterval = std::chrono::seconds(1);

// Whatever the tool says or however it ends, the flush goes on.
void flushOnce() { std::ignore = runTool("killall", {"-HUP", "mDNSResponder"}, {}, Output::Discard); }

Interrupt& flushesEnding() {
  static auto* ending = new Interrupt;
  return *ending;
}

// Never destroyed. A program that ends through exit rather than _Exit, as
// tests do, ends the flushes first, so that none outlives it unjoined.
TaskOwner& flushes() {
  static auto* owner = [] {
    auto* made = new TaskOwner("utils: Panic");
    std::atexit(EndDNSCacheFlushes);
    return made;
  }();
  return *owner;
}

}  // namespace

void ClearDNSCache() {
  flushOnce();
  try {
    flushes().Start([] {
      for (int i = 0; i < kFlushRepeats && Pause(kFlushInterval, flushesEnding()); ++i) flushOnce();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first flush has to do; a flush never fails.
  }
}

void EndDNSCacheFlushes() {
  flushesEnding().Set();
  flushes().JoinAll();
}

}  // namespace quorin::utils
