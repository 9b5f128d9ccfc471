#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "service/event/event.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

// Owns every thread of the engine from its start until it is joined. A
// thread that has ended is joined by the next start or by JoinTasks, so its
// end, thread-local clean-up included, is always waited for.
class TaskOwner {
 public:
  void Start(std::function<void()> task) {
    std::lock_guard hold(lock_);
    joinEndedLocked();
    std::thread thread([this, task = std::move(task)]() mutable {
      utils::RunGuarded("profile: Panic", task);
      task = nullptr;  // what it holds goes before its end is told
      std::lock_guard ending(lock_);
      ended_.push_back(std::this_thread::get_id());
      endedChanged_.notify_all();
    });
    threads_.emplace(thread.get_id(), std::move(thread));
  }

  void JoinAll() {
    std::unique_lock hold(lock_);
    endedChanged_.wait(hold, [this] { return ended_.size() == threads_.size(); });
    joinEndedLocked();
  }

 private:
  void joinEndedLocked() {
    for (std::thread::id id : ended_) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  std::mutex lock_;
  std::condition_variable endedChanged_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;  // their task is done, not yet joined
};

// Never destroyed: its threads may still be ending when the process exits.
TaskOwner& tasks() {
  static auto* owner = new TaskOwner;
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
