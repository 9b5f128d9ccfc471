#include <shared_mutex>
#include <unordered_set>

#include "service/event/event.h"
#include "service/utils/utils.h"

namespace quorin::event {
namespace {

// Never destroyed: detached threads may publish while the process exits.
struct Listeners {
  std::shared_mutex lock;
  std::unordered_set<std::shared_ptr<Stream>> streams;
};

Listeners& listeners() {
  static auto* set = new Listeners;
  return *set;
}

}  // namespace

void to_json(json::Value& out, const Event& ev) {
  out = json::Value::object();
  out["id"] = ev.Id;
  out["type"] = ev.Type;
  out["data"] = ev.Data;
}

void Event::Init() {
  Id = utils::Uuid();
  std::shared_lock guard(listeners().lock);
  if (listeners().streams.empty()) return;
  auto shared = std::make_shared<const Event>(*this);
  for (const auto& stream : listeners().streams) stream->deliver(shared);
}

Listener::Listener() : stream_(std::make_shared<Stream>()) {}

Listener::~Listener() { Close(); }

std::shared_ptr<Listener> NewListener() { return std::make_shared<Listener>(); }

std::shared_ptr<Stream> Listener::Listen() {
  std::unique_lock guard(listeners().lock);
  if (!stream_->closedNow()) listeners().streams.insert(stream_);
  return stream_;
}

void Listener::Close() {
  std::deque<EventPtr> dropped;
  // Closing under the write lock keeps a racing Listen from registering a
  // stream that is about to end.
  std::unique_lock guard(listeners().lock);
  listeners().streams.erase(stream_);
  dropped = stream_->close();
}

}  // namespace quorin::event
