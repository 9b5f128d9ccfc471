// The handler threads of a server: up to a bound, made when work arrives and
// no thread is free, and gone after a while without work, so that an idle
// service keeps none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorin::web {

class HandlerPool {
 public:
  HandlerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> task);
  // Runs what is queued, then waits until every thread has ended.
  void Join();

 private:
  void work();
  void joinEndedLocked();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex lock_;
  std::condition_variable queued_;
  std::condition_variable endedChanged_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> ended_;  // left work(), not yet joined
  std::size_t idle_ = 0;
  bool joining_ = false;
};

}  // namespace quorin::web
