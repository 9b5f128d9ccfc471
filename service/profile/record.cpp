/*
 * Covers the parts of a profile that involve no process: filtering its id, copying its settings,
 * reading guarded fields and publishing events. A copy takes the settings under the source's lock
 * and carries no runtime state, so it can be started afresh. Output lines go to the system
 * profile's log if there is one, and otherwise out as events.
 */
#include <chrono>

#include "lib/log/log.h"
#include "service/event/event.h"
#include "service/profile/internal.h"
#include "service/utils/utils.h"

namespace quorin::profile {

void Profile::Init() { Id = utils::FilterStr(Id); }

ProfilePtr Profile::Copy() const {
  auto c = std::make_shared<Profile>();
  {
    // Guards the source only; no other thread can see c yet.
    std::lock_guard hold(stateLock);
    c->Id = Id;
    c->Mode = Mode;
    c->OrgId = OrgId;
    c->UserId = UserId;
    c->ServerId = ServerId;
    c->SyncToken = SyncToken;
    c->SyncSecret = SyncSecret;
    c->SplitTunnel = SplitTunnel;
    c->ConfPath = ConfPath;
    c->Data = Data;
    c->Username = Username;
    c->Password = Password;
    c->ServerPublicKey = ServerPublicKey;
    c->ServerBoxPublicKey = ServerBoxPublicKey;
    c->TokenTtl = TokenTtl;
    c->Reconnect = Reconnect;
    c->Autostart = Autostart;
  }
  c->Init();
  return c;
}

std::string Profile::status() const {
  std::lock_guard hold(stateLock);
  return Status;
}

std::string Profile::GetConfPath() const {
  std::lock_guard hold(stateLock);
  return ConfPath;
}

std::string Profile::mode() const {
  std::lock_guard hold(stateLock);
  return Mode;
}

void Profile::update() {
  publish("update", *this);
  // GetStatus runs after this pause, so a status that changes meanwhile is the one announced.
  utils::Sleep(kStatusEventDelay);
  publish(GetStatus(), nullptr);
}

void Profile::pushOutput(std::string_view line) {
  if (!SystemProfile) {
    publish("output", OutputData{Id, std::string(line)});
    return;
  }
  std::string text(line);
  if (Err err = SystemProfile->PushOutput(text + "\n")) {
    log::Error("profile: Failed to push profile log output", {{"output", text}, {"error", err}});
  }
}

}  // namespace quorin::profile
