/*
 * Runs tasks on detached threads that nothing joins, so a task must own what it uses, and builds
 * and initialises events.
 */
#include <thread>

#include "service/event/event.h"
#include "service/profile/internal.h"

namespace quorin::profile {

void runTask(std::function<void()> task) {
  std::thread([task = std::move(task)] { utils::RunGuarded("profile: Panic", task); }).detach();
}

void publish(std::string type, json::Value data) {
  event::Event ev{"", std::move(type), std::move(data)};
  ev.Init();
}

}  // namespace quorin::profile
