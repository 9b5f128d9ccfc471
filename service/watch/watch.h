// Background watchers that live as long as the service: two that notice the
// machine waking from sleep and restart the connections, and one that keeps
// the VPN's DNS applied while a tunnel is connected and puts the saved DNS
// back once none is.
#pragma once

namespace quorin::watch {

// Starts the two wake watchers and the DNS watcher; returns at once. From
// this call on, wakes within the first 60 s restart nothing.
void StartWatch();

}  // namespace quorin::watch
