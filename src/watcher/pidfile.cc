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

// Creates the PID file only if no file is there. Another invocation that
// got there first makes this a retry.
Attempt CreateExclusive(const std::string& path) {
  auto file = fs->OpenFile(path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0644);
  if (!file) {
    if (platform::HasErrno(file.error(), EEXIST)) return Retry();
    return Done(std::unexpected(file.error()));
  }
  if (auto w = (*file)->Write(OwnPid()); !w) return Done(w);
  return Done((*file)->Close());
}

Attempt WriteInPlace(platform::File& file) {
  if (auto t = file.Truncate(0); !t) return Done(t);
  if (auto w = file.Write(OwnPid()); !w) return Done(w);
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
  if (auto locked = (*guard)->Lock(); !locked) return Done(locked);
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

}  // namespace

platform::Status writePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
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
    // A lost race (kRetry) is looked at again at once; a live holder waits.
    if (!attempt) std::this_thread::sleep_for(pollInterval);
  }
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
