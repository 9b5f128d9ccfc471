#include <pthread.h>
#include <signal.h>

#include "service/main/main.h"

namespace quorin::main {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitStopSignal() {
  sigset_t set = stopSignals();
  // Taken even when the service was started with them ignored.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM)) {
    // Delivered at once to this thread, the only one that takes them.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace quorin::main
