// The entry of the program: one invocation, start to end.
#pragma once

namespace watcher {

// Runs the whole invocation and gives the exit status: 0 or 1, or 2 for a
// command line that does not parse.
int Main(int argc, char** argv);

// Everything after the options and the logger are set up: error reporting,
// the PID-file lock, the backend, then one branch and the clean-up of the
// normal end. Gives the exit status.
int run();

}  // namespace watcher
