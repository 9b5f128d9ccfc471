/*
 * Checks the bounded queue with real threads on both ends. A push must wait while the queue is
 * full, a close must free a blocked side, and items queued before the close must still come out in
 * order. Short sleeps give the other thread time to block; if it is never released, the join
 * hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/command/command.h"

namespace quorin::command {
namespace {
using namespace std::chrono_literals;

TEST(Queue, PushWaitsWhileFullAndOrderIsKept) {
  Queue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  std::atomic<bool> pushed = false;
  std::thread producer([&] {
    EXPECT_TRUE(queue.Push(3));
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.Pop(), 1);
  producer.join();
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), 3);
}

TEST(Queue, CloseReleasesABlockedProducerAndKeepsWhatWasQueued) {
  Queue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  std::thread producer([&] { EXPECT_FALSE(queue.Push(2)); });
  std::this_thread::sleep_for(20ms);
  queue.Close();
  producer.join();
  EXPECT_FALSE(queue.Push(3));
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST(Queue, CloseReleasesABlockedConsumer) {
  Queue<int> queue(1);
  std::thread consumer([&] { EXPECT_EQ(queue.Pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  queue.Close();
  consumer.join();
}

// Two readers feed one consumer through a full queue, as a child's two
// output pipes do.
TEST(Queue, ProducersAndConsumerOnAFullQueueLoseNothing) {
  constexpr int kPerProducer = 5000;
  // 10000 items pass through 100 places, so the producers keep running into the full queue.
  Queue<std::pair<int, int>> queue(100);
  std::vector<std::thread> producers;
  for (int id = 0; id < 2; ++id) {
    producers.emplace_back([&, id] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.Push({id, i}));
    });
  }
  // Close may come only after both producers are done, or a Push would return false. The joins
  // need their own thread because the producers finish only while this one pops.
  std::thread closer([&] {
    for (std::thread& producer : producers) producer.join();
    queue.Close();
  });
  int next[2] = {0, 0};
  while (std::optional<std::pair<int, int>> item = queue.Pop()) {
    auto [id, i] = *item;
    ASSERT_EQ(i, next[id]) << "producer " << id;
    ++next[id];
  }
  closer.join();
  EXPECT_EQ(next[0], kPerProducer);
  EXPECT_EQ(next[1], kPerProducer);
}

}  // namespace
}  // namespace quorin::command
