// The entry of the program: one invocation, start to end.
#pragma once

namespace watcher {

// Runs the whole invocation and gives the exit status (0 or 1).
int Main(int argc, char** argv);

}  // namespace watcher
