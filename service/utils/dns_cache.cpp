#include <system_error>
#include <thread>
#include <tuple>

#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {
namespace {

constexpr int kFlushRepeats = 3;
constexpr auto kFlushInterval = std::chrono::seconds(1);

// Whatever the tool says or however it ends, the flush goes on.
void flushOnce() { std::ignore = runTool("killall", {"-HUP", "mDNSResponder"}, {}, Output::Discard); }

}  // namespace

void ClearDNSCache() {
  flushOnce();
  try {
    std::thread([] {
      RunGuarded("utils: Panic", [] {
        for (int i = 0; i < kFlushRepeats; ++i) {
          Sleep(kFlushInterval);
          flushOnce();
        }
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first flush has to do; a flush never fails.
  }
}

}  // namespace quorin::utils
