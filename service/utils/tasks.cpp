/*
 * Runs each task on its own thread, which reports its end under lock_ and is joined at a later
 * Start or in JoinAll.
 */
#include <utility>

#include "service/utils/utils.h"

namespace quorin::utils {

TaskOwner::TaskOwner(std::string guard) : guard_(std::move(guard)) {}

void TaskOwner::Start(std::function<void()> task) {
  // Held until the thread is in threads_; otherwise a quick task could report an id that
  // joinEndedLocked does not find.
  std::lock_guard hold(lock_);
  joinEndedLocked();
  std::thread thread([this, task = std::move(task)]() mutable {
    RunGuarded(guard_, task);
    task = nullptr;  // what it holds goes before its end is told
    std::lock_guard ending(lock_);
    ended_.push_back(std::this_thread::get_id());
    endedChanged_.notify_all();
  });
  threads_.emplace(thread.get_id(), std::move(thread));
}

void TaskOwner::JoinAll() {
  std::unique_lock hold(lock_);
  endedChanged_.wait(hold, [this] { return ended_.size() == threads_.size(); });
  joinEndedLocked();
}

void TaskOwner::joinEndedLocked() {
  for (std::thread::id id : ended_) {
    auto it = threads_.find(id);
    it->second.join();
    threads_.erase(it);
  }
  ended_.clear();
}

}  // namespace quorin::utils
