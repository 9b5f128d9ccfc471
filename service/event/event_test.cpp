/*
 * Checks the event bus from publication to receipt: what an event carries, who gets it and in what
 * order, how a stream ends, and how much a slow reader can make the process hold. Most tests
 * publish and read on one thread, so that what waits at each step is certain; threads come in
 * where waiting or racing is the point. The bus is one set for the whole process, so a listener
 * left registered would receive the events of later tests. Each test therefore closes or drops its
 * listeners, and a failed ASSERT that returns early does so through their destructors.
 */
#include "service/event/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace quorin::event {
namespace {
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

Event publish(std::string type, json::Value data = nullptr) {
  // Init must replace this Id, which could not pass for the 32 hex digits that the first test asks
  // for.
  Event ev{"publisher-id", std::move(type), std::move(data)};
  ev.Init();
  return ev;
}

// For waits that should find no event: long enough to notice one that is wrongly queued, short
// enough not to slow the run.
Stream::Deadline soon() { return std::chrono::steady_clock::now() + 20ms; }

TEST(Publish, WithoutListenerGivesFreshIds) {
  Event first = publish("wakeup");
  Event second = publish("wakeup");
  EXPECT_THAT(first.Id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(second.Id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first.Id, second.Id);
}

TEST(Publish, ListenersShareOneImmutableEvent) {
  auto a = NewListener();
  auto b = NewListener();
  std::shared_ptr<Stream> sa = a->Listen();
  std::shared_ptr<Stream> sb = b->Listen();
  Event sent = publish("update", json::Value{{"id", "p1"}, {"status", "connecting"}});

  EventPtr got = sa->Receive();
  ASSERT_NE(got, nullptr);
  // Compares pointers, not contents: both streams must hand out the same object.
  EXPECT_EQ(got, sb->Receive());
  EXPECT_EQ(got->Id, sent.Id);
  // Comparing the text also pins the order of the keys, which comparing values might not.
  EXPECT_EQ(json::Marshal(*got), R"({"id":")" + sent.Id + R"(","type":"update","data":{"id":"p1","status":"connecting"}})");
  a->Close();
  b->Close();
}

// Publication leaves the caller's event as it was, but for the Id, whether
// anyone listens or not.
TEST(Publish, CallersEventIsTheSameWithAndWithoutListeners) {
  const json::Value data{{"id", "p1"}, {"status", "connected"}};
  // With nobody registered, Init returns right after setting the Id and makes no copy.
  Event alone = publish("update", data);

  auto l = NewListener();
  std::shared_ptr<Stream> s = l->Listen();
  Event heard = publish("update", data);
  EventPtr got = s->Receive();
  l->Close();

  for (const Event* ev : {&alone, &heard}) {
    EXPECT_EQ(ev->Type, "update");
    EXPECT_EQ(ev->Data, data);
  }
  ASSERT_NE(got, nullptr);
  // The shared copy is made after the Id is set, so it carries the same Id as the publisher's
  // event.
  EXPECT_EQ(json::Marshal(*got), json::Marshal(heard));
}

TEST(Publish, JsonFormOfEventWithoutData) {
  Event ev{"0123456789abcdef0123456789abcdef", "disconnected", nullptr};
  EXPECT_EQ(json::Marshal(ev), R"({"id":"0123456789abcdef0123456789abcdef","type":"disconnected","data":null})");
}

TEST(Listener, ReceivesInPublicationOrder) {
  auto l = NewListener();
  std::shared_ptr<Stream> s = l->Listen();
  // All 200 wait at once, well within the 1024 a stream may hold, so none is dropped before the
  // reading starts.
  for (int i = 0; i < 200; ++i) publish("output", i);
  for (int i = 0; i < 200; ++i) {
    EventPtr ev = s->Receive();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Data, i);
  }
  l->Close();
}

TEST(Listener, GetsOnlyWhatIsPublishedWhileRegisteredAndOnce) {
  auto l = NewListener();
  publish("before");
  std::shared_ptr<Stream> s = l->Listen();
  // A second registration would queue "after" twice, and the wait below would find the second one.
  l->Listen();
  publish("after");

  EventPtr ev = s->Receive();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Type, "after");
  Stream::Received next = s->ReceiveUntil(soon());
  EXPECT_EQ(next.event, nullptr);
  EXPECT_FALSE(next.closed);
  l->Close();
}

TEST(Listener, CloseWakesAWaitingReceiver) {
  auto l = NewListener();
  std::shared_ptr<Stream> s = l->Listen();
  // Starts non-null, so that null afterwards can only come from Receive. The inner scope joins the
  // receiver before got is read.
  EventPtr got = std::make_shared<const Event>();
  {
    std::jthread receiver([&] { got = s->Receive(); });
    // Gives the receiver time to be waiting already. If it is late, it finds the stream closed and
    // still gets null, so the result does not depend on timing.
    std::this_thread::sleep_for(10ms);
    l->Close();
  }
  EXPECT_EQ(got, nullptr);
  Stream::Received after = s->ReceiveUntil(soon());
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(after.event, nullptr);
}

TEST(Listener, ReceiverOutlivesAListenerDroppedByAnotherThread) {
  auto l = NewListener();
  std::shared_ptr<Stream> s = l->Listen();
  // The thread holds its own reference to the stream, which is what it may use once the listener
  // is gone.
  std::jthread receiver([s] {
    while (s->Receive()) {
    }
    EXPECT_EQ(s->Receive(), nullptr);
  });
  publish("output", "line");
  std::this_thread::sleep_for(10ms);
  // Drops the last reference to the listener, whose destructor closes the stream and so ends the
  // loop above. Whether "line" was read by then or dropped makes no difference.
  l.reset();
}

TEST(Listener, CloseReleasesWaitingEventsAndStaysClosed) {
  auto reader = NewListener();
  auto idle = NewListener();
  std::shared_ptr<Stream> readerStream = reader->Listen();
  std::shared_ptr<Stream> idleStream = idle->Listen();
  publish("output", "line");
  EventPtr ev = readerStream->Receive();
  EXPECT_EQ(ev.use_count(), 2);  // ours and the one waiting for idle
  idle->Close();
  // Close frees the waiting events before it returns, so the count can be checked at once.
  EXPECT_EQ(ev.use_count(), 1);
  EXPECT_EQ(idleStream->Receive(), nullptr);

  idle->Close();
  // Listen after Close gives the stream back but does not register it, so the next event is not
  // queued for it.
  idle->Listen();
  publish("output", "after close");
  EXPECT_TRUE(idleStream->ReceiveUntil(soon()).closed);
  reader->Close();
}

TEST(Listener, ReceiveUntilWaitsForAnEventOrTheDeadline) {
  auto l = NewListener();
  std::shared_ptr<Stream> s = l->Listen();
  auto start = std::chrono::steady_clock::now();
  Stream::Received none = s->ReceiveUntil(start + 30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(none.event, nullptr);
  EXPECT_FALSE(none.closed);

  std::jthread late([] {
    std::this_thread::sleep_for(10ms);
    publish("wakeup");
  });
  // The 10 seconds are only a limit for a failing run; the wait ends as soon as the event arrives.
  Stream::Received got = s->ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_NE(got.event, nullptr);
  EXPECT_EQ(got.event->Type, "wakeup");
  l->Close();
}

// A receiver woken by the hook finds the event already there, without waiting.
TEST(Listener, NotifyRunsAfterEachDeliveryAndOnceAtTheClose) {
  auto l = NewListener();
  std::shared_ptr<Stream> s = l->Listen();
  std::vector<std::string> seen;
  // The hook runs on the thread that publishes or closes, here the test's own, so seen needs no
  // lock. It can call TryReceive because the stream's lock has been let go by then.
  s->SetNotify([&] {
    Stream::Received r = s->TryReceive();
    seen.push_back(r.closed ? "closed" : r.event ? r.event->Type : "none");
  });
  EXPECT_EQ(s->TryReceive().event, nullptr);
  publish("update");
  publish("wakeup");
  l->Close();
  publish("after close");
  // A hook set on a closed stream is ignored, so this text must not turn up in seen.
  s->SetNotify([&] { seen.push_back("set after close"); });
  publish("after close");
  EXPECT_EQ(seen, (std::vector<std::string>{"update", "wakeup", "closed"}));
}

// Each reader checks that it sees every publisher's events as a gapless
// prefix in publication order.
struct Reader {
  std::map<int, int> next;  // publisher -> next sequence number
  std::vector<EventPtr> seen;
  bool ordered = true;

  void Take(const EventPtr& ev) {
    // A publisher not met before starts at 0. After 0 and 1, a 3 arrives where 2 is wanted:
    // ordered turns false and stays so.
    int& want = next[ev->Data.at("p").get<int>()];
    ordered = ordered && ev->Data.at("seq").get<int>() == want;
    ++want;
    seen.push_back(ev);
  }
};

// Fewer events than a stream holds, so that the fast readers never fall
// behind, however the threads are scheduled.
TEST(Bus, PublishersSlowListenersAndClosesRace) {
  constexpr int publishers = 4, perPublisher = 250;
  static_assert(publishers * perPublisher < Stream::kMaxWaitingEvents);
  constexpr int total = publishers * perPublisher;

  std::vector<std::shared_ptr<Listener>> fast{NewListener(), NewListener()};
  std::vector<std::shared_ptr<Listener>> slow{NewListener(), NewListener()};
  auto idle = NewListener();
  std::vector<Reader> fastSeen(fast.size()), slowSeen(slow.size());
  std::vector<std::shared_ptr<Stream>> fastStreams, slowStreams;
  for (auto& l : fast) fastStreams.push_back(l->Listen());
  for (auto& l : slow) slowStreams.push_back(l->Listen());
  // Never reads, so its close in mid-flood has a full backlog to drop.
  idle->Listen();

  std::latch halfway(publishers);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      threads.emplace_back([&, i] {
        // Takes exactly as many events as are published, 1000; a lost one would leave this reader
        // waiting for good.
        for (int n = 0; n < total; ++n) fastSeen[i].Take(fastStreams[i]->Receive());
      });
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
      threads.emplace_back([&, i] {
        // Ends when the listener is closed. What still waited is dropped then, so how many events
        // a slow reader sees is left open and only their order is checked.
        while (EventPtr ev = slowStreams[i]->Receive()) {
          slowSeen[i].Take(ev);
          std::this_thread::sleep_for(50us);
        }
      });
    }
    for (int p = 0; p < publishers; ++p) {
      threads.emplace_back([&, p] {
        for (int seq = 0; seq < perPublisher; ++seq) {
          // Counted once by each publisher, before its event 125. The closes thus come after at
          // least 4 * 125 = 500 publications, while others may still be under way.
          if (seq == perPublisher / 2) halfway.count_down();
          publish("output", json::Value{{"p", p}, {"seq", seq}});
        }
      });
    }
    threads.emplace_back([&] {
      halfway.wait();
      for (auto& l : slow) l->Close();
      idle->Close();
    });
    threads.emplace_back([&] {
      // Listeners that come and go make Listen and Close race with the publishers' walk through
      // the set.
      for (int round = 0; round < 50; ++round) {
        auto l = NewListener();
        std::shared_ptr<Stream> s = l->Listen();
        s->ReceiveUntil(std::chrono::steady_clock::now() + 1ms);
        if (round % 2) l->Close();  // the others close when dropped
      }
    });
  }

  for (const Reader& r : fastSeen) {
    EXPECT_TRUE(r.ordered);
    for (int p = 0; p < publishers; ++p) EXPECT_EQ(r.next.at(p), perPublisher);
  }
  // Both got the very same event objects.
  std::set<EventPtr> first(fastSeen[0].seen.begin(), fastSeen[0].seen.end());
  // The sets are ordered by pointer, so equality means the same objects, and the size below shows
  // that none came twice.
  EXPECT_EQ(first, std::set<EventPtr>(fastSeen[1].seen.begin(), fastSeen[1].seen.end()));
  EXPECT_EQ(first.size(), std::size_t{total});
  for (const Reader& r : slowSeen) EXPECT_TRUE(r.ordered);
  for (auto& l : fast) l->Close();
}

struct Backlog {
  const char* name;
  int events;
  std::size_t outputBytes;  // of each event
  bool fallsBehind;
};

class FallingBehind : public ::testing::TestWithParam<Backlog> {};

// A reader that lets too much wait is closed at once and its events are
// let go; up to the bound nothing is lost. A reader that takes each event
// as it comes is never affected.
TEST_P(FallingBehind, ClosesOnlyTheReaderPastTheBound) {
  const Backlog& b = GetParam();
  auto keeper = NewListener();
  auto lagging = NewListener();
  std::shared_ptr<Stream> kept = keeper->Listen();
  std::shared_ptr<Stream> lag = lagging->Listen();
  int notified = 0;
  lag->SetNotify([&notified] { ++notified; });

  const std::string output(b.outputBytes, 'x');
  std::vector<EventPtr> taken;
  for (int seq = 0; seq < b.events; ++seq) {
    publish("output", json::Value{{"seq", seq}, {"output", output}});
    // Taking each event at once keeps this reader's list at one event at most, far from either
    // bound.
    taken.push_back(kept->TryReceive().event);
    ASSERT_NE(taken.back(), nullptr);
    EXPECT_EQ(taken.back()->Data.at("seq"), seq);
  }

  Stream::Received first = lag->TryReceive();
  EXPECT_EQ(first.closed, b.fallsBehind);
  EXPECT_EQ(first.fellBehind, b.fallsBehind);
  if (b.fallsBehind) {
    EXPECT_EQ(first.event, nullptr);
    // The keeper's reference moved into taken when the event was received, so a second owner could
    // only be the lagging stream.
    EXPECT_EQ(taken.front().use_count(), 1) << "the lagging reader still holds its events";
  } else {
    EXPECT_EQ(notified, b.events);
    ASSERT_NE(first.event, nullptr);
    EXPECT_EQ(first.event, taken.front());
    // Also empties the list, so that "after" below finds room even where the one event alone was
    // past the byte bound.
    for (int seq = 1; seq < b.events; ++seq) EXPECT_EQ(lag->TryReceive().event, taken[seq]);
  }
  const int notifiedBefore = notified;
  publish("output", "after");
  EXPECT_NE(kept->TryReceive().event, nullptr);
  // Falling behind used up the hook with its one call for the close, so a later publication must
  // not run it again.
  EXPECT_EQ(notified, notifiedBefore + (b.fallsBehind ? 0 : 1));
  EXPECT_EQ(lag->TryReceive().closed, b.fallsBehind);
  keeper->Close();
  lagging->Close();
}

// The 1024th event finds 1023 waiting and fits; the 1025th finds 1024 and ends the stream. Of the
// five events of 1 MiB, three fit, and the fourth would take the estimate past 4 MiB. A single
// event of 5 MiB is accepted because nothing waits before it.
INSTANTIATE_TEST_SUITE_P(
    Bounds, FallingBehind,
    ::testing::Values(Backlog{"AtTheEventBound", Stream::kMaxWaitingEvents, 16, false},
                      Backlog{"PastTheEventBound", Stream::kMaxWaitingEvents + 1, 16, true},
                      Backlog{"PastTheByteBound", 5, 1 << 20, true},
                      Backlog{"OneEventLargerThanTheByteBound", 1, 5 << 20, false}),
    [](const ::testing::TestParamInfo<Backlog>& info) { return std::string(info.param.name); });

long residentBytes() {
  long pages = 0, resident = 0;
  // The second number in statm is the resident size, counted in pages.
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A reader that takes a little now and then, beside a flood of output: the
// memory held for it stays bounded and goes once its stream has ended. The
// flood reuses one event, so that the test itself frees little (an address
// sanitizer keeps what is freed resident for a while).
TEST(Bus, SlowReaderBesideAFloodKeepsMemoryBounded) {
  Event flood{"", "output", json::Value{{"id", "p1"}, {"output", std::string(20000, 'o')}}};
  flood.Init();  // whatever the first publication allocates once
  const long idle = residentBytes();
  long peak = idle;

  auto slow = NewListener();
  std::shared_ptr<Stream> stream = slow->Listen();
  int read = 0;
  // The flood comes to about 100 MB. At over 20000 bytes an event, some 200 waiting events reach
  // the 4 MiB bound, so the stream ends early on and the remaining rounds must cost it nothing.
  for (int n = 0; n < 5000; ++n) {
    flood.Init();
    if (n % 50 == 0) {
      if (stream->TryReceive().event) ++read;
      peak = std::max(peak, residentBytes());
    }
  }
  EXPECT_TRUE(stream->TryReceive().fellBehind);
  EXPECT_GT(read, 0);
  EXPECT_LT(peak - idle, 32L << 20);
  slow->Close();
#if !defined(__SANITIZE_THREAD__)  // whose shadow of freed memory stays resident
  // Tighter than the limit on the peak: what the ended stream held must have gone back to the
  // system, not just to the allocator.
  EXPECT_LT(residentBytes() - idle, 8L << 20);
#endif
}

TEST(LastAwake, StartsAtProgramStartAndKeepsWhatIsSet) {
  auto now = utils::MonoNow();
  EXPECT_LE(LastAwake(), now);
  EXPECT_GT(LastAwake(), now - 1h);

  // A time still to come cannot be mistaken for one the clock gave, so reading it back shows that
  // the set value was kept.
  auto when = now + 5s;
  std::jthread writer([when] { SetLastAwake(when); });
  writer.join();
  EXPECT_EQ(LastAwake(), when);
}

}  // namespace
}  // namespace quorin::event
