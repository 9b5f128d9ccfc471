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

// The repeating flushes and what cuts their pauses short.
struct Flushes {
  Interrupt ending;
  TaskOwner owner{"utils: Panic"};
};

// Never destroyed. A program that ends through exit rather than _Exit, as
// tests do, ends the flushes first, so that none outlives it unjoined.
Flushes& flushes() {
  static auto* made = [] {
    auto* f = new Flushes;
    std::atexit(EndDNSCacheFlushes);
    return f;
  }();
  return *made;
}

}  // namespace

void ClearDNSCache() {
  flushOnce();
  try {
    flushes().owner.Start([] {
      for (int i = 0; i < kFlushRepeats && Pause(kFlushInterval, flushes().ending); ++i) flushOnce();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first flush has to do; a flush never fails.
  }
}

void EndDNSCacheFlushes() {
  Flushes& f = flushes();
  f.ending.Set();
  f.owner.JoinAll();
}

}  // namespace quorin::utils
