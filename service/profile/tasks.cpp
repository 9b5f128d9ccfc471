#include "service/event/event.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

// Never destroyed: its threads may still be ending when the process exits.
utils::TaskOwner& tasks() {
  static auto* owner = new utils::TaskOwner("profile: Panic");
  return *owner;
}

}  // namespace

void runTask(std::function<void()> task) { tasks().Start(std::move(task)); }

void JoinTasks() { tasks().JoinAll(); }

void publish(std::string type, json::Value data) {
  event::Event ev{"", std::move(type), std::move(data)};
  ev.Init();
}

}  // namespace quorin::profile
