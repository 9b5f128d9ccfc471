/*
 * Implements the receiving side of a listener as a queue under one mutex, with a condition
 * variable for blocked receivers and an optional hook for those that wait elsewhere. Delivering
 * and closing change the state under the lock, then wake receivers and run the hook after
 * releasing it, so the hook may call TryReceive. The bus still holds its own lock during both, so
 * a hook must not publish, listen or close.
 */
#include <new>

#include "service/event/event.h"

namespace quorin::event {

void Stream::deliver(EventPtr ev) {
  std::shared_ptr<const std::function<void()>> notifier;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    try {
      waiting_.push_back(std::move(ev));
    } catch (const std::bad_alloc&) {
      return;  // dropped for this listener alone
    }
    notifier = notify_;
  }
  changed_.notify_one();
  runNotify(notifier);
}

std::deque<EventPtr> Stream::close() {
  std::deque<EventPtr> dropped;
  std::shared_ptr<const std::function<void()>> notifier;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    dropped.swap(waiting_);
    // Moving the hook out makes it run once for the close: a second close finds none.
    notifier = std::move(notify_);
  }
  changed_.notify_all();
  runNotify(notifier);
  return dropped;
}

void Stream::SetNotify(std::function<void()> notify) {
  auto shared = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
  std::lock_guard guard(lock_);
  if (!closed_) notify_ = std::move(shared);
}

void Stream::runNotify(const std::shared_ptr<const std::function<void()>>& notifier) {
  if (notifier) (*notifier)();
}

bool Stream::closedNow() {
  std::lock_guard guard(lock_);
  return closed_;
}

bool Stream::readyLocked() const { return closed_ || !waiting_.empty(); }

EventPtr Stream::takeLocked() {
  // Must come first: closing empties the queue, and front on an empty deque is undefined.
  if (closed_) return nullptr;
  EventPtr ev = std::move(waiting_.front());
  waiting_.pop_front();
  return ev;
}

EventPtr Stream::Receive() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return readyLocked(); });
  return takeLocked();
}

Stream::Received Stream::receivedLocked() {
  if (!readyLocked()) return {};
  bool closed = closed_;
  return {takeLocked(), closed};
}

Stream::Received Stream::ReceiveUntil(Deadline deadline) {
  std::unique_lock guard(lock_);
  // The result of the wait is not needed: receivedLocked looks at the state again and gives an
  // empty, unclosed result after a timeout.
  changed_.wait_until(guard, deadline, [this] { return readyLocked(); });
  return receivedLocked();
}

Stream::Received Stream::TryReceive() {
  std::lock_guard guard(lock_);
  return receivedLocked();
}

}  // namespace quorin::event
