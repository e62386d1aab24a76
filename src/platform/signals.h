// Signal dispositions and masks of the process.
#pragma once

#include <signal.h>

namespace platform {

// Puts SIGCHLD back to its default action. Ignored (or with SA_NOCLDWAIT),
// as a parent may hand it down, the kernel reaps the package tools, whose
// exit status is then lost. Every other inherited disposition stays, so a
// signal ignored by nohup stays ignored.
void ResetChildSignal();

}  // namespace platform
