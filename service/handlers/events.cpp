#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "service/event/event.h"
#include "service/handlers/internal.h"
#include "service/utils/utils.h"

namespace quorin::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 30s;
constexpr auto kPingPeriod = 30s;
constexpr auto kReadTimeout = 40s;  // renewed by each pong
constexpr auto kWriteTimeout = 10s;
// Only "awake" means anything; a longer message closes the stream (1009).
constexpr std::size_t kMaxMessageBytes = 64 << 10;
constexpr std::string_view kAwake = "awake";

// The next event as one text message, without waiting for it. A client that
// fell too far behind gets no more: its stream closes with a policy
// violation, and the events it missed are gone.
std::optional<std::string> nextMessage(event::Stream& stream, web::WebSocket& ws) {
  event::Stream::Received next = stream.TryReceive();
  if (next.fellBehind) {
    log::Warn("events: Client too slow, stream closed");
    // Stops the pulls at once, so this is said once.
    ws.Close(web::WebSocket::CloseCode::PolicyViolation);
  }
  if (!next.event) return std::nullopt;
  return json::Marshal(json::Value(*next.event)) + "\n";
}

void received(std::string_view message) {
  utils::RunGuarded("events: Panic", [message] {
    if (message == kAwake) event::SetLastAwake(utils::MonoNow());
  });
}

}  // namespace

web::WebSocket::Options upgrader{kHandshakeTimeout, kPingPeriod, kReadTimeout, kWriteTimeout, kMaxMessageBytes};

void eventsGet(web::Context& c) {
  std::shared_ptr<event::Listener> listener = event::NewListener();
  // Registered before the handshake ends: a client that sees its upgrade
  // done misses no event published after it.
  std::shared_ptr<event::Stream> stream = listener->Listen();
  auto [ws, err] = web::Upgrade(c, upgrader);
  if (err) {
    listener->Close();
    utils::AbortWithError(c, 500, errortypes::Foreign(err->Text()));
    return;
  }
  // Set before the stream starts, whose first pull takes what came meanwhile.
  stream->SetNotify([session = ws] { session->Notify(); });
  // Closing the listener drops the notify hook and with it the last link
  // from the bus to the stream; the end of the stream drops the source's.
  ws->Start([stream, ws = ws] { return nextMessage(*stream, *ws); }, received, [listener] { listener->Close(); });
}

}  // namespace quorin::handlers
