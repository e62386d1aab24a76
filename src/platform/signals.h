// Signal dispositions and masks of the process.
#pragma once

#include <signal.h>

namespace platform {

// Puts SIGCHLD back to its default action. Ignored (or with SA_NOCLDWAIT),
// as a parent may hand it down, the kernel reaps the package tools, whose
// exit status is then lost. Every other inherited disposition stays, so a
// signal ignored by nohup stays ignored.
void ResetChildSignal();

// Holds SIGTERM, SIGINT and SIGHUP back while it lives, by blocking them:
// a step that must not be cut short (a package install and the record of
// what it replaced) runs to its end. When it ends, a signal that came
// meanwhile is delivered and does what it would have done at once: with the
// default action the process ends as killed by that signal; an ignored one
// stays ignored.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace platform
