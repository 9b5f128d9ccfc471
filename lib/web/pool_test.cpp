/*
 * Tests the handler pool by counting finished tasks and the threads the system reports for this
 * process. Threads start and end in their own time, so most checks poll through eventually.
 */
#include "lib/web/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

namespace quorin::web {
namespace {

using namespace std::chrono_literals;

int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is 8 characters long; stoi skips the blanks before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

bool eventually(const std::function<bool()>& done) {
  // Waits about five seconds at most, 500 times 10 ms.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(HandlerPool, ThreadsComeWithWorkUpToTheBoundAndGoWhenIdle) {
  std::thread([] {}).join();  // a sanitizer starts its own thread with the first one
  const int before = threadsOfThisProcess();
  HandlerPool pool(3, 200ms);
  // Holds the first three tasks so that the bound shows, with two left queued.
  std::latch release(1);
  std::atomic<int> running = 0, done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      ++running;
      release.wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(threadsOfThisProcess(), before + 3) << "no more threads than the bound";
  release.count_down();
  ASSERT_TRUE(eventually([&] { return done == 5; })) << "queued work runs once a thread is free";
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() == before; })) << "idle threads end";

  pool.Post([&] { ++done; });
  EXPECT_TRUE(eventually([&] { return done == 6; })) << "a new thread comes for new work";
  pool.Join();
  EXPECT_EQ(threadsOfThisProcess(), before);
}

TEST(HandlerPool, JoinRunsWhatIsQueued) {
  // The idle limit is long, so Join has to wake the worker rather than wait for its timeout.
  HandlerPool pool(1, 10s);
  std::atomic<int> done = 0;
  for (int i = 0; i < 20; ++i) pool.Post([&] { ++done; });
  pool.Join();
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace quorin::web
