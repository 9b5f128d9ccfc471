/*
 * Implements the waiting list between publishers and one receiver. A delivery queues an event or,
 * past the bounds, ends the stream; receivers take from the front until they find it closed. State
 * changes happen under the stream's lock, while waking receivers, running the notifier and freeing
 * dropped events come after it is released.
 */
#include <new>

#include "service/event/event.h"

// After the standard headers, which define __GLIBC__.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorin::event {
namespace {

std::size_t valueBytes(const json::Value& value) {
  std::size_t bytes = sizeof(json::Value);
  if (value.is_string()) {
    bytes += value.get_ref<const std::string&>().size();
  } else if (value.is_object()) {
    for (const auto& item : value.items()) bytes += item.key().size() + valueBytes(item.value());
  } else if (value.is_array()) {
    for (const auto& element : value) bytes += valueBytes(element);
  }
  return bytes;
}

constexpr std::size_t kGiveBackAfterBytes = 1 << 20;

void giveBackFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

std::size_t Stream::bytesOf(const Event& ev) {
  return sizeof(Event) + ev.Id.size() + ev.Type.size() + valueBytes(ev.Data);
}

std::deque<Stream::Waiting> Stream::deliver(EventPtr ev, std::size_t bytes) {
  std::deque<Waiting> dropped;
  std::shared_ptr<const std::function<void()>> notifier;
  {
    std::lock_guard guard(lock_);
    if (closed_) return dropped;
    // One event alone always fits, however large.
    const bool full =
        !waiting_.empty() && (waiting_.size() >= kMaxWaitingEvents || waitingBytes_ + bytes > kMaxWaitingBytes);
    // The event that does not fit is not queued either. With events of 1 MiB of text, the fourth
    // ends the stream.
    if (full) {
      fellBehind_ = true;
      notifier = closeLocked(dropped);
    } else {
      try {
        waiting_.push_back({std::move(ev), bytes});
      } catch (const std::bad_alloc&) {
        return dropped;  // dropped for this listener alone
      }
      waitingBytes_ += bytes;
      notifier = notify_;
    }
  }
  changed_.notify_all();
  // The notifier may call TryReceive, which takes lock_ again. The bus's own lock is still held
  // here and in close, so a notifier must not call Listen or Close on a listener.
  runNotify(notifier);
  return dropped;
}

void Stream::release(std::deque<Waiting>& dropped) {
  std::size_t bytes = 0;
  for (const Waiting& w : dropped) bytes += w.bytes;
  // The events must be freed first, or there would be nothing to give back.
  dropped.clear();
  if (bytes >= kGiveBackAfterBytes) giveBackFreedMemory();
}

std::shared_ptr<const std::function<void()>> Stream::closeLocked(std::deque<Waiting>& dropped) {
  closed_ = true;
  dropped.swap(waiting_);
  waitingBytes_ = 0;
  // Moving the notifier out leaves none behind, so a second close runs nothing.
  return std::move(notify_);
}

std::deque<Stream::Waiting> Stream::close() {
  std::deque<Waiting> dropped;
  std::shared_ptr<const std::function<void()>> notifier;
  {
    std::lock_guard guard(lock_);
    notifier = closeLocked(dropped);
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
  // Checked first, because a closed stream is ready with an empty list, where front would be
  // undefined.
  if (closed_) return nullptr;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  waitingBytes_ -= next.bytes;
  return std::move(next.event);
}

EventPtr Stream::Receive() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return readyLocked(); });
  return takeLocked();
}

Stream::Received Stream::receivedLocked() {
  if (!readyLocked()) return {};
  bool closed = closed_;
  return {takeLocked(), closed, fellBehind_};
}

Stream::Received Stream::ReceiveUntil(Deadline deadline) {
  std::unique_lock guard(lock_);
  changed_.wait_until(guard, deadline, [this] { return readyLocked(); });
  // Looks at the state again instead of the wait's result, so nothing is returned only if the
  // stream is still not ready at the deadline.
  return receivedLocked();
}

Stream::Received Stream::TryReceive() {
  std::lock_guard guard(lock_);
  return receivedLocked();
}

}  // namespace quorin::event
