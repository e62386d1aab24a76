// The PID-file lock that keeps two invocations apart.
#pragma once

#include <functional>
#include <string>

#include "platform/errors.h"

namespace watcher {

// Whether the holder of the PID file at `path` is running.
using LivenessTest = std::function<bool(const std::string& path)>;

// Writes this process's ID into the PID file at `path`. A file whose holder
// runs is waited for, polling every `pollInterval`, until `timeout` has run
// out ("Failed to acquire lock file at %s in %v"); a stale file is taken
// over. Creation is exclusive and a take-over happens under an flock of a
// private file beside it (`path` + ".lock", mode 0600), so two invocations
// never both proceed and no other user can hold a take-over up. File-system
// errors come back as the file system states them.
platform::Status writePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                              const LivenessTest& isRunning);

// True unless the file at `path` holds the ID of another running process.
// An unreadable file, or one that is not a bare signed decimal number, counts
// as running; this process's own ID counts as stale (an ID reused from a dead
// earlier run must not block every later run).
bool isProcessRunning(const std::string& path);

}  // namespace watcher
