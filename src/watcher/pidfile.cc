#include "watcher/pidfile.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "platform/text.h"
#include "utils/process.h"
#include "watcher/handles.h"

namespace watcher {

namespace {

enum class Outcome { kDone, kRetry, kWait };

struct Attempt {
  Outcome outcome;
  platform::Status status;
};

Attempt Done(platform::Status status) { return {Outcome::kDone, std::move(status)}; }
Attempt Retry() { return {Outcome::kRetry, {}}; }
// Someone else holds the stale file's lock: wait like for a live holder.
Attempt Wait() { return {Outcome::kWait, {}}; }

constexpr size_t kMaxPidFileBytes = 32;

std::string OwnPid() { return std::to_string(::getpid()); }

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The name a process writes its PID file under before linking it into
// place: the process ID in it tells whose it is.
std::string TempPath(const std::string& path, pid_t pid) { return path + ".tmp" + std::to_string(pid); }

// The errno of the first error in the chain that has one.
int ErrnoOf(platform::Error err) {
  for (; err; err = err.Cause()) {
    if (err.Errno() != 0) return err.Errno();
  }
  return 0;
}

// An error about the temporary file, told about the PID file: its name is
// the one the user knows.
platform::Error AtPidPath(std::string_view op, const std::string& path, const platform::Error& err) {
  const int errnum = ErrnoOf(err);
  return errnum != 0 ? platform::PathError(op, path, errnum) : err;
}

// Creates the PID file only if no file is there, with its content already
// in it: an empty PID file would count as held for ever. The content is
// written under a temporary name beside it and linked to the path, which
// fails if anything is there; another invocation that got there first
// makes this a retry.
Attempt CreateExclusive(const std::string& path) {
  const std::string temp = TempPath(path, ::getpid());
  constexpr unsigned kCreate = platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive;
  auto file = fs->OpenFile(temp, kCreate, 0644);
  if (!file && platform::HasErrno(file.error(), EEXIST)) {
    // Left by an earlier process that had this ID.
    static_cast<void>(fs->Remove(temp));
    file = fs->OpenFile(temp, kCreate, 0644);
  }
  if (!file) return Done(std::unexpected(AtPidPath("open", path, file.error())));
  auto written = (*file)->Write(OwnPid());
  if (!written) written = std::unexpected(AtPidPath("write", path, written.error()));
  if (written) {
    written = (*file)->Close();
    if (!written) written = std::unexpected(AtPidPath("close", path, written.error()));
  }
  if (written) written = fs->Link(temp, path);
  static_cast<void>(fs->Remove(temp));
  if (!written && platform::HasErrno(written.error(), EEXIST)) return Retry();
  return Done(written);
}

// A kill between the link and the removal of the temporary name leaves that
// name behind; whoever holds the PID file next removes the ones of
// processes that no longer run.
void RemoveStaleTemporaries(const std::string& path) {
  auto names = fs->ReadDir(DirOf(path));
  if (!names) return;
  const std::string prefix = BaseOf(path) + ".tmp";
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    auto pid = platform::TryParseInt64(std::string_view(name).substr(prefix.size()));
    if (!pid || *pid <= 0 || std::to_string(*pid) != name.substr(prefix.size())) continue;
    if (*pid != ::getpid() && utils::ProcessExists(*pid)) continue;
    static_cast<void>(fs->Remove(DirOf(path) + "/" + name));
  }
}

// Writes over the old content, then cuts the file to the new length:
// truncating first would leave an empty file if the write failed.
Attempt WriteInPlace(platform::File& file) {
  const std::string pid = OwnPid();
  if (auto w = file.Write(pid); !w) return Done(w);
  if (auto t = file.Truncate(static_cast<int64_t>(pid.size())); !t) return Done(t);
  return Done(file.Close());
}

// Replaces the stale PID file; the caller holds the take-over lock.
Attempt ReplaceStale(const std::string& path, const LivenessTest& isRunning) {
  // Another invocation may have taken over, or finished, since the look.
  if (isRunning(path)) return Retry();
  if (fs->Remove(path)) return CreateExclusive(path);
  // The directory may not allow removal while the file itself is writable:
  // rewrite it in place, but never through a link that someone who may
  // write the directory put there.
  auto file = fs->OpenFile(path, platform::kOpenWrite | platform::kOpenNoFollow, 0);
  if (!file) return Done(std::unexpected(file.error()));
  return WriteInPlace(**file);
}

// Where we may not create the take-over lock (an unprivileged run in a
// directory it cannot write), the stale file itself is locked, without
// waiting: anyone who can read it can hold that lock, so it is waited for
// only like a live holder, up to the time-out.
Attempt TakeOverUnderFileLock(const std::string& path, const LivenessTest& isRunning) {
  auto stale = fs->OpenFile(path, platform::kOpenRead | platform::kOpenWrite | platform::kOpenNoFollow, 0);
  if (!stale) {
    if (platform::IsNotExist(stale.error())) return CreateExclusive(path);
    return Done(std::unexpected(stale.error()));
  }
  platform::File& file = **stale;
  auto locked = file.TryLock();
  if (!locked) return Done(std::unexpected(locked.error()));
  if (!*locked) return Wait();
  auto held = file.Stat();
  auto current = fs->Stat(path);
  if (!held || !current || held->inode != current->inode || held->device != current->device) return Retry();
  if (isRunning(path)) return Retry();
  if (fs->Remove(path)) return CreateExclusive(path);
  return WriteInPlace(file);
}

// Takes over a stale PID file. Take-overs are serialised by a lock on a
// file of its own beside the PID file, mode 0600 and owned by this user:
// the PID file is readable by everyone, and a lock on it could be held by
// any user. Of several invocations that found the file stale, only the
// first replaces it; the others find it held again.
Attempt TakeOver(const std::string& path, const LivenessTest& isRunning) {
  const std::string lockPath = path + ".lock";
  auto guard = fs->OpenFile(lockPath, platform::kOpenRead | platform::kOpenWrite | platform::kOpenCreate |
                                          platform::kOpenNoFollow, 0600);
  if (!guard) {
    if (platform::HasErrno(guard.error(), EACCES) || platform::HasErrno(guard.error(), EROFS)) {
      return TakeOverUnderFileLock(path, isRunning);
    }
    return Done(std::unexpected(guard.error()));
  }
  // Only a file that no other user can open keeps other users out.
  auto info = (*guard)->Stat();
  if (!info) return Done(std::unexpected(info.error()));
  if (info->uid != ::geteuid() || (info->mode & 077) != 0) {
    return Done(std::unexpected(platform::Errorf("lock file %s: must belong to this user with mode 0600", {lockPath})));
  }
  // A holder that is stopped or frozen must not hold this run up beyond its
  // time-out: the lock is polled like the PID file.
  auto locked = (*guard)->TryLock();
  if (!locked) return Done(std::unexpected(locked.error()));
  if (!*locked) return Wait();
  return ReplaceStale(path, isRunning);
}

// One look at the path: absent leads to creation, stale to take-over.
// Gives nothing when the file is held by a running process.
std::optional<Attempt> Look(const std::string& path, const LivenessTest& isRunning) {
  auto info = fs->Stat(path);
  if (!info && platform::IsNotExist(info.error())) {
    Attempt a = CreateExclusive(path);
    if (a.outcome == Outcome::kDone) return a;
  }
  if (isRunning(path)) return std::nullopt;
  Attempt a = TakeOver(path, isRunning);
  if (a.outcome == Outcome::kWait) return std::nullopt;
  return a;
}

platform::Status TakePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                             const LivenessTest& isRunning) {
  if (auto first = Look(path, isRunning); first && first->outcome == Outcome::kDone) return first->status;

  // A time-out beyond the clock's range waits as long as the clock goes.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - start
                            ? std::chrono::steady_clock::time_point::max()
                            : start + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(platform::Errorf("Failed to acquire lock file at %s in %v", {path, timeout}));
    }
    auto attempt = Look(path, isRunning);
    if (attempt && attempt->outcome == Outcome::kDone) return attempt->status;
    // A live holder and a lost race alike wait: a race that repeats (two
    // liveness tests that disagree) must not spin.
    std::this_thread::sleep_for(pollInterval);
  }
}

}  // namespace

platform::Status writePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                              const LivenessTest& isRunning) {
  auto taken = TakePidFile(path, timeout, pollInterval, isRunning);
  if (taken) RemoveStaleTemporaries(path);
  return taken;
}

bool isProcessRunning(const std::string& path) {
  // Room for any 64-bit number with its sign; a larger file is unreadable.
  auto content = fs->ReadFile(path, kMaxPidFileBytes);
  if (!content) return true;
  auto pid = platform::TryParseInt64(*content);
  if (!pid) return true;
  if (*pid == ::getpid()) return false;
  return utils::ProcessExists(*pid);
}

}  // namespace watcher
