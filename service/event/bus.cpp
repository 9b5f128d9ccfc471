#include <shared_mutex>
#include <unordered_set>
#include <vector>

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
  // What receivers that fell behind held, freed after the lock.
  std::vector<std::pair<std::shared_ptr<Stream>, std::deque<Stream::Waiting>>> fellBehind;
  {
    std::shared_lock guard(listeners().lock);
    if (listeners().streams.empty()) return;
    auto shared = std::make_shared<const Event>(*this);
    const std::size_t bytes = Stream::bytesOf(*shared);
    for (const auto& stream : listeners().streams) {
      std::deque<Stream::Waiting> held = stream->deliver(shared, bytes);
      if (!held.empty()) fellBehind.emplace_back(stream, std::move(held));
    }
  }
  if (fellBehind.empty()) return;
  {
    // Out of the set at once: later publications neither copy nor offer
    // anything for them.
    std::unique_lock guard(listeners().lock);
    for (const auto& [stream, held] : fellBehind) listeners().streams.erase(stream);
  }
  for (auto& [stream, held] : fellBehind) Stream::release(held);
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
  std::deque<Stream::Waiting> dropped;
  {
    // Closing under the write lock keeps a racing Listen from registering a
    // stream that is about to end.
    std::unique_lock guard(listeners().lock);
    listeners().streams.erase(stream_);
    dropped = stream_->close();
  }
  Stream::release(dropped);
}

}  // namespace quorin::event
