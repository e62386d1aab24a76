// The PID-file lock that keeps two invocations apart.
//
// writePidFile looks at the PID file, and looks again every poll interval
// until a look ends the wait or the time-out has run out ("Failed to acquire
// lock file at %s in %v"). What one look finds, and what it does:
//
// | the look finds                               | it does                                 | then      |
// |----------------------------------------------|-----------------------------------------|-----------|
// | no file                                      | create                                  | done      |
// | no file, but another run creates one first   | (the link fails)                        | wait      |
// | a file whose holder runs, or that does not   | nothing                                 | wait      |
// |   hold a bare number (an empty one too)      |                                         |           |
// | a stale file, the take-over lock held        | nothing                                 | wait      |
// | a stale file, the take-over lock free        | takes the lock and looks again under it |           |
// |   - now held by another run                  | nothing                                 | wait      |
// |   - still stale                              | removes it, then create                 | done      |
// |   - still stale, but it cannot be removed    | rewrite in place                        | done      |
// | a stale file; no take-over lock can be made  | the unprivileged route                  | see below |
//
// "done" gives success or the file system's error; "wait" sleeps the poll
// interval, so no path loops without a pause.
//
// - create: the PID goes into `path`.tmp<PID> beside the PID file, which
//   link(2) puts at the path only if nothing is there; then the temporary
//   name is removed. The PID file thus never appears empty. A temporary name
//   that a kill left is removed by the next run that holds the PID file,
//   once its process no longer runs.
// - take-over lock: an flock of `path`.lock, mode 0600 and this user's, so
//   that no other user can hold it; tried without waiting, so that a
//   stopped holder holds no one up beyond the time-out.
// - rewrite in place: the new content is written over the old, never
//   through a symbolic link, then the file is cut to its length.
// - the unprivileged route, for a run in a directory it may not write:
//   the stale file itself is locked (without waiting; anyone who can read
//   it can hold that lock), checked to be the file looked at and still
//   stale, and rewritten in place.
//
// Before any look, a PID file whose directory others may write (open to the
// group or to all, sticky or not, or owned by a user other than this one
// and root) is refused: they could block every take-over there.
#pragma once

#include <functional>
#include <string>

#include "platform/errors.h"

namespace watcher {

// Whether the holder of the PID file at `path` is running.
using LivenessTest = std::function<bool(const std::string& path)>;

// Writes this process's ID into the PID file at `path`, as the table above
// says, waiting up to `timeout` and looking every `pollInterval`. Errors:
// "Failed to acquire lock file at %s in %v" at the time-out, "refusing PID
// file %s: its directory is writable by other users", "lock file %s: must
// belong to this user with mode 0600", and the file system's own errors,
// which name the PID file.
platform::Status writePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                              const LivenessTest& isRunning);

// True unless the file at `path` holds the ID of another running process.
// An unreadable file, or one that is not a bare signed decimal number, counts
// as running; this process's own ID counts as stale (an ID reused from a dead
// earlier run must not block every later run).
bool isProcessRunning(const std::string& path);

}  // namespace watcher
