// Signal dispositions and masks of the process.
#pragma once

#include <signal.h>

namespace platform {

// Puts SIGCHLD back to its default action. Ignored (or with SA_NOCLDWAIT),
// as a parent may hand it down, the kernel reaps the package tools, whose
// exit status is then lost. Every other inherited disposition stays, so a
// signal ignored by nohup stays ignored.
void ResetChildSignal();

// Holds back, by blocking them while it lives, the signals that would end
// the process and that another process can send: SIGTERM, SIGINT, SIGHUP,
// SIGQUIT, SIGUSR1, SIGPIPE, the real-time signals and the like; not SIGKILL
// or SIGSTOP, nor the signals of the program's own faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT). So a step that must not be cut
// short (a package install and the record of what it replaced) runs to its
// end. When it ends, a signal that came meanwhile is delivered and does what
// it would have done at once: with the default action the process ends as
// killed by that signal; an ignored one stays ignored. Inside a
// HeldSignalsKept scope the hold lasts instead until that scope ends.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;
};

// Keeps a hold that a TerminationSignalsHeld inside its scope began until
// the scope ends, so that what follows the held step (the report of its
// failure) is held too; it holds nothing by itself. A held signal that came
// meanwhile is then dropped, not delivered: the caller ends the run with
// its own status instead of dying by the signal. (The program installs no
// handler for these signals, so the drop loses nothing else.)
class HeldSignalsKept {
 public:
  HeldSignalsKept();
  ~HeldSignalsKept();
  HeldSignalsKept(const HeldSignalsKept&) = delete;
  HeldSignalsKept& operator=(const HeldSignalsKept&) = delete;
};

}  // namespace platform
