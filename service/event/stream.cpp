#include <new>

#include "service/event/event.h"

namespace quorin::event {

void Stream::deliver(EventPtr ev) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    try {
      waiting_.push_back(std::move(ev));
    } catch (const std::bad_alloc&) {
      return;  // dropped for this listener alone
    }
  }
  changed_.notify_one();
}

std::deque<EventPtr> Stream::close() {
  std::deque<EventPtr> dropped;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  changed_.notify_all();
  return dropped;
}

bool Stream::closedNow() {
  std::lock_guard guard(lock_);
  return closed_;
}

bool Stream::readyLocked() const { return closed_ || !waiting_.empty(); }

EventPtr Stream::takeLocked() {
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

Stream::Received Stream::ReceiveUntil(Deadline deadline) {
  std::unique_lock guard(lock_);
  if (!changed_.wait_until(guard, deadline, [this] { return readyLocked(); })) return {};
  bool closed = closed_;
  return {takeLocked(), closed};
}

}  // namespace quorin::event
