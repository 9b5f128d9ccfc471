// The in-process event bus: publishers hand events to every registered
// listener without waiting; each listener keeps its own waiting list, of
// bounded length.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/json/json.h"
#include "service/utils/utils.h"

namespace quorin::event {

struct Event {
  std::string Id;
  std::string Type;
  json::Value Data;

  // Publishes the event: gives it a fresh Id and queues one shared
  // immutable copy for every registered listener. The publisher's event is
  // left as it was but for the Id, whoever listens.
  void Init();
};

// JSON form {"id","type","data"}, in that order.
void to_json(json::Value& out, const Event& ev);

using EventPtr = std::shared_ptr<const Event>;

// The receiving side of a listener: its events in publication order, then
// the end once the listener is closed. A receiver that lets more than
// kMaxWaitingEvents events or kMaxWaitingBytes bytes of them wait has
// fallen behind: its stream ends at once and what waited is dropped, so
// that a slow receiver cannot make the service hold the flood for it.
class Stream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kMaxWaitingEvents = 1024;
  // As estimated by bytesOf.
  static constexpr std::size_t kMaxWaitingBytes = 4 << 20;

  struct Received {
    EventPtr event;           // the next event, or null
    bool closed = false;      // the listener is closed; no event follows
    bool fellBehind = false;  // closed because too much was waiting
  };

  // Waits for the next event; null once the listener is closed.
  EventPtr Receive();
  // As Receive, but also gives up at the deadline (null event, not closed).
  Received ReceiveUntil(Deadline deadline);
  // As ReceiveUntil, without waiting.
  Received TryReceive();
  // For a receiver that waits on something else: notify runs after each
  // delivery and once at the close, on the publishing or closing thread,
  // outside the stream's lock, so it must not block. Once the listener is
  // closed it runs no more.
  void SetNotify(std::function<void()> notify);

 private:
  friend struct Event;
  friend class Listener;

  struct Waiting {
    EventPtr event;
    std::size_t bytes;
  };
  // About the memory an event holds: its texts, and a node's size for each
  // value in its data. Estimated once per publication, for every listener.
  static std::size_t bytesOf(const Event& ev);

  // Gives back what waited when the receiver has just fallen behind, for
  // the publisher to drop outside the bus's lock.
  std::deque<Waiting> deliver(EventPtr ev, std::size_t bytes);
  // Marks the stream ended and gives back what was still waiting.
  std::deque<Waiting> close();
  // Frees what a closed stream held; after much, gives the freed memory back
  // to the system, where the allocator would keep it. Call without locks.
  static void release(std::deque<Waiting>& dropped);
  // Ends the stream; the caller holds lock_ and then runs the notifier.
  std::shared_ptr<const std::function<void()>> closeLocked(std::deque<Waiting>& dropped);
  bool closedNow();
  // Both under lock_; take only when ready.
  bool readyLocked() const;
  EventPtr takeLocked();
  // Under lock_: the next event or the end if ready, else nothing.
  Received receivedLocked();
  static void runNotify(const std::shared_ptr<const std::function<void()>>& notifier);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  bool closed_ = false;
  bool fellBehind_ = false;
  std::shared_ptr<const std::function<void()>> notify_;
};

class Listener {
 public:
  Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // A listener that is dropped unclosed is closed, so it stops collecting.
  ~Listener();

  // Registers the listener (once, however often called; never again after
  // Close) and gives its receiving side, which a receiver keeps alive while
  // another thread closes and drops the listener.
  std::shared_ptr<Stream> Listen();
  // Unregisters the listener, drops its waiting events and wakes a waiting
  // receiver; later calls do nothing.
  void Close();

 private:
  std::shared_ptr<Stream> stream_;
};

std::shared_ptr<Listener> NewListener();

// When an event-stream client last answered a wake-up probe, in monotonic
// time; starts as the time the program started.
utils::MonoTime LastAwake();
void SetLastAwake(utils::MonoTime when);

}  // namespace quorin::event
