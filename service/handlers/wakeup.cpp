/*
 * Finds out whether a client is awake: it sends one wakeup event, then looks at the time of the
 * last awake answer every 5 ms, at most 50 times or about 250 ms. The first fresh answer gives
 * 200, none gives 404.
 */
#include <chrono>

#include "service/event/event.h"
#include "service/handlers/internal.h"
#include "service/utils/utils.h"

namespace quorin::handlers {
namespace {

using namespace std::chrono_literals;

constexpr int kWakeupChecks = 50;
constexpr auto kWakeupInterval = 5ms;
// An answer younger than this counts.
constexpr auto kAwakeFresh = 200ms;

void replyEmpty(web::Context& c, int status) {
  c.Status(status);
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.WriteHeader();
}

}  // namespace

void wakeupPost(web::Context& c) {
  event::Event{"", "wakeup", nullptr}.Init();
  for (int check = 0; check < kWakeupChecks; ++check) {
    utils::Sleep(kWakeupInterval);
    // An answer from before the probe counts too, if it is still under 200 ms old here.
    if (utils::MonoNow() - event::LastAwake() < kAwakeFresh) return replyEmpty(c, 200);
  }
  replyEmpty(c, 404);
}

}  // namespace quorin::handlers
