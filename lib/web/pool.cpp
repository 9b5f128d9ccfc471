#include "lib/web/pool.h"

#include <system_error>
#include <thread>

namespace quorin::web {

HandlerPool::HandlerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : maxThreads_(maxThreads), idleLimit_(idleLimit) {}

void HandlerPool::Post(std::function<void()> task) {
  std::unique_lock hold(lock_);
  tasks_.push_back(std::move(task));
  if (idle_ > 0 || threads_ >= maxThreads_) {
    queued_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: a running one takes the task when it is free.
    --threads_;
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
  if (--threads_ == 0) ended_.notify_all();
}

void HandlerPool::Join() {
  std::unique_lock hold(lock_);
  joining_ = true;
  queued_.notify_all();
  ended_.wait(hold, [this] { return threads_ == 0; });
}

}  // namespace quorin::web
