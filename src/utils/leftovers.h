// What a package tool leaves behind when the runner kills it: the processes
// it started, which the runner adopts as a child subreaper.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/unique_fd.h"

namespace utils {

// Makes this process the reaper of its orphaned descendants, so that what a
// tool started stays below it (apt-get starts dpkg in a session of its own).
void BecomeChildSubreaper();

// Read ends of the anonymous pipes that process `pid` holds, opened anew
// (non-blocking) through /proc, at most `limit` of them. Kept open while
// `pid` is killed, they let the processes writing into those pipes go on
// instead of dying of SIGPIPE at their next write: dpkg reports its
// progress to apt-get through one. Empty without /proc.
std::vector<UniqueFd> OpenPipeReadEnds(pid_t pid, size_t limit);

// Reaps every child that has ended. False once no child is left at all.
bool ReapEndedChildren();

// The processes below this one that still run, as "PID NAME", by PID; at
// most `limit` of them, then "and N more". Empty without /proc.
std::vector<std::string> RunningDescendants(size_t limit);

}  // namespace utils
