// The states and moves of the lock are tabled in pidfile.h.
#include "watcher/pidfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "platform/text.h"
#include "utils/process.h"
#include "watcher/handles.h"

namespace watcher {

namespace {

// What one look comes to: the result of writePidFile (success or error), or
// nothing yet, in which case the run waits and looks again.
using Look = std::optional<platform::Status>;
constexpr std::nullopt_t kWait = std::nullopt;

Look Done(platform::Status status) { return status; }
Look Failed(const platform::Error& err) { return platform::Status(std::unexpected(err)); }

constexpr size_t kMaxPidFileBytes = 32;

std::string OwnPid() { return std::to_string(::getpid()); }

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The name a process writes its PID file under before it links it into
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

// Whoever else may write the directory can put a file or a link at the
// lock's name, or make the kernel refuse ours and then hold a lock on the
// world-readable PID file, and so stop every run. The owner may be root, who
// can write anything anyway. A directory that cannot be looked at is left to
// the file system's own error.
platform::Status CheckDirectory(const std::string& path) {
  auto dir = fs->Stat(DirOf(path));
  if (!dir) return {};
  const bool othersOwnIt = dir->uid != ::geteuid() && dir->uid != 0;
  if (othersOwnIt || (dir->mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(platform::Errorf("refusing PID file %s: its directory is writable by other users", {path}));
  }
  return {};
}

// create: an empty PID file would count as held for ever, so the file
// appears with its content in it. Waits when another run linked first.
Look Create(const std::string& path) {
  const std::string temp = TempPath(path, ::getpid());
  constexpr unsigned kCreate = platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive;
  auto file = fs->OpenFile(temp, kCreate, 0644);
  if (!file && platform::HasErrno(file.error(), EEXIST)) {
    // Left by an earlier process that had this ID.
    static_cast<void>(fs->Remove(temp));
    file = fs->OpenFile(temp, kCreate, 0644);
  }
  if (!file) return Failed(AtPidPath("open", path, file.error()));
  auto made = (*file)->Write(OwnPid());
  if (!made) made = std::unexpected(AtPidPath("write", path, made.error()));
  if (made) {
    made = (*file)->Close();
    if (!made) made = std::unexpected(AtPidPath("close", path, made.error()));
  }
  if (made) made = fs->Link(temp, path);
  static_cast<void>(fs->Remove(temp));
  if (!made && platform::HasErrno(made.error(), EEXIST)) return kWait;
  return Done(made);
}

// Temporary names that a kill between the link and their removal left.
// Those of running processes may be in use: they stay.
void RemoveStaleTemporaries(const std::string& path) {
  auto names = fs->ReadDir(DirOf(path));
  if (!names) return;
  const std::string prefix = BaseOf(path) + ".tmp";
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    auto pid = platform::TryParseInt64(digits);
    if (!pid || *pid <= 0 || std::to_string(*pid) != digits) continue;
    if (*pid != ::getpid() && utils::ProcessExists(*pid)) continue;
    static_cast<void>(fs->Remove(DirOf(path) + "/" + name));
  }
}

// rewrite in place: truncating first would leave an empty file if the
// write failed. The file was just opened, so the write starts at its head.
Look WriteInPlace(platform::File& file) {
  const std::string pid = OwnPid();
  if (auto w = file.Write(pid); !w) return Done(w);
  if (auto t = file.Truncate(static_cast<int64_t>(pid.size())); !t) return Done(t);
  return Done(file.Close());
}

// Never through a link that someone who may write the directory put there.
Look RewriteInPlace(const std::string& path) {
  auto file = fs->OpenFile(path, platform::kOpenWrite | platform::kOpenNoFollow, 0);
  if (!file) return Failed(file.error());
  return WriteInPlace(**file);
}

// The unprivileged route: the directory allows neither the take-over lock
// nor a new PID file, so the stale file is rewritten in place under a lock
// of its own. Anyone who can read the file can hold that lock: it is
// waited for like a live holder, up to the time-out.
Look TakeOverUnprivileged(const std::string& path, const LivenessTest& isRunning) {
  auto stale = fs->OpenFile(path, platform::kOpenRead | platform::kOpenWrite | platform::kOpenNoFollow, 0);
  // Gone since the look: creating it gives the directory's error.
  if (!stale && platform::IsNotExist(stale.error())) return Create(path);
  if (!stale) return Failed(stale.error());
  platform::File& file = **stale;
  auto locked = file.TryLock();
  if (!locked) return Failed(locked.error());
  if (!*locked) return kWait;
  // The file locked must be the one at the path, and still stale.
  auto held = file.Stat();
  auto current = fs->Stat(path);
  if (!held || !current || held->inode != current->inode || held->device != current->device) return kWait;
  if (isRunning(path)) return kWait;
  return WriteInPlace(file);
}

// The take-over of a stale file, under the take-over lock.
Look TakeOver(const std::string& path, const LivenessTest& isRunning) {
  const std::string lockPath = path + ".lock";
  constexpr unsigned kLockFlags =
      platform::kOpenRead | platform::kOpenWrite | platform::kOpenCreate | platform::kOpenNoFollow;
  auto guard = fs->OpenFile(lockPath, kLockFlags, 0600);
  if (!guard && (platform::HasErrno(guard.error(), EACCES) || platform::HasErrno(guard.error(), EROFS))) {
    return TakeOverUnprivileged(path, isRunning);
  }
  if (!guard) return Failed(guard.error());
  // Only a file that no other user can open keeps other users out.
  auto info = (*guard)->Stat();
  if (!info) return Failed(info.error());
  if (info->uid != ::geteuid() || (info->mode & 077) != 0) {
    return Failed(platform::Errorf("lock file %s: must belong to this user with mode 0600", {lockPath}));
  }
  auto locked = (*guard)->TryLock();
  if (!locked) return Failed(locked.error());
  if (!*locked) return kWait;
  // Another run may have taken over, or ended, since the look.
  if (isRunning(path)) return kWait;
  if (fs->Remove(path)) return Create(path);
  // A lock file of its own in a directory it may not write: an unprivileged
  // run set up by the administrator.
  return RewriteInPlace(path);
}

Look LookOnce(const std::string& path, const LivenessTest& isRunning) {
  auto info = fs->Stat(path);
  if (!info && platform::IsNotExist(info.error())) return Create(path);
  if (isRunning(path)) return kWait;
  return TakeOver(path, isRunning);
}

platform::Status TakePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                             const LivenessTest& isRunning) {
  if (Look first = LookOnce(path, isRunning)) return *first;

  // A time-out beyond the clock's range waits as long as the clock goes.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - start
                            ? std::chrono::steady_clock::time_point::max()
                            : start + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(platform::Errorf("Failed to acquire lock file at %s in %v", {path, timeout}));
    }
    if (Look look = LookOnce(path, isRunning)) return *look;
    std::this_thread::sleep_for(pollInterval);
  }
}

}  // namespace

platform::Status writePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                              const LivenessTest& isRunning) {
  if (auto safe = CheckDirectory(path); !safe) return safe;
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
