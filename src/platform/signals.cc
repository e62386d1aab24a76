#include "platform/signals.h"

namespace platform {

void ResetChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace platform
