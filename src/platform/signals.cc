#include "platform/signals.h"

#include <pthread.h>

#include <cerrno>
#include <initializer_list>

namespace platform {

namespace {

// Every signal whose default action ends the process and that another
// process can send. Left out: SIGKILL and SIGSTOP, which cannot be held; the
// signals of the program's own faults, which must end it at once (the
// sanitizers rely on them); and those whose default action ends nothing.
sigset_t HeldSignals() {
  sigset_t held;
  sigfillset(&held);  // all but the C library's own
  for (const int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGCHLD, SIGCONT,
                        SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigdelset(&held, sig);
  }
  return held;
}

// The thread's hold, as the scopes begin, hand on and end it.
struct Hold {
  int holders = 0;    // TerminationSignalsHeld scopes alive
  int keepers = 0;    // HeldSignalsKept scopes alive
  bool kept = false;  // the holders ended inside a keeper: the hold lasts on
  sigset_t before{};  // the mask before the hold began
};

Hold& ThreadHold() {
  thread_local Hold hold;
  return hold;
}

}  // namespace

void ResetChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

TerminationSignalsHeld::TerminationSignalsHeld() {
  Hold& hold = ThreadHold();
  const sigset_t held = HeldSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  // A hold inside another, or after one that is kept, goes on with it.
  if (hold.holders++ == 0 && !hold.kept) hold.before = before;
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  Hold& hold = ThreadHold();
  if (--hold.holders > 0) return;
  if (hold.keepers > 0) {
    hold.kept = true;
    return;
  }
  ::pthread_sigmask(SIG_SETMASK, &hold.before, nullptr);
}

HeldSignalsKept::HeldSignalsKept() { ++ThreadHold().keepers; }

HeldSignalsKept::~HeldSignalsKept() {
  Hold& hold = ThreadHold();
  if (--hold.keepers > 0 || !hold.kept) return;
  hold.kept = false;
  // Only what the hold blocked is dropped: a signal blocked before it stays
  // pending, as it was.
  sigset_t dropped = HeldSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&hold.before, sig) == 1) sigdelset(&dropped, sig);
  }
  const timespec now{};
  while (::sigtimedwait(&dropped, nullptr, &now) > 0 || errno == EINTR) {
  }
  ::pthread_sigmask(SIG_SETMASK, &hold.before, nullptr);
}

}  // namespace platform
