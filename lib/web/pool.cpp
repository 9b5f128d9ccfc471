#include "lib/web/pool.h"

#include <system_error>

namespace quorin::web {

HandlerPool::HandlerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : maxThreads_(maxThreads), idleLimit_(idleLimit) {}

void HandlerPool::Post(std::function<void()> task) {
  std::unique_lock hold(lock_);
  joinEndedLocked();
  tasks_.push_back(std::move(task));
  if (idle_ > 0 || workers_.size() >= maxThreads_) {
    queued_.notify_one();
    return;
  }
  try {
    std::thread worker([this] { work(); });
    workers_.emplace(worker.get_id(), std::move(worker));
  } catch (const std::system_error&) {
    // No thread to spare: a running one takes the task when it is free.
  }
}

void HandlerPool::work() {
  std::unique_lock hold(lock_);
  for (;;) {
    ++idle_;
    const bool got = queued_.wait_for(hold, idleLimit_, [this] { return !tasks_.empty() || joining_; });
    --idle_;
    if (!got || tasks_.empty()) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    hold.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    hold.lock();
  }
  // Joined by the next Post or by Join, so that its end, thread-local
  // clean-up included, is always waited for.
  ended_.push_back(std::this_thread::get_id());
  endedChanged_.notify_all();
}

void HandlerPool::joinEndedLocked() {
  for (std::thread::id id : ended_) {
    auto it = workers_.find(id);
    it->second.join();
    workers_.erase(it);
  }
  ended_.clear();
}

void HandlerPool::Join() {
  std::unique_lock hold(lock_);
  joining_ = true;
  queued_.notify_all();
  endedChanged_.wait(hold, [this] { return ended_.size() == workers_.size(); });
  joinEndedLocked();
}

}  // namespace quorin::web
