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

enum class Outcome { kDone, kRetry };

struct Attempt {
  Outcome outcome;
  platform::Status status;
};

Attempt Done(platform::Status status) { return {Outcome::kDone, std::move(status)}; }
Attempt Retry() { return {Outcome::kRetry, {}}; }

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

// Takes over a stale PID file. The stale file is locked first, and the
// path must still name it and still be stale under the lock, so of several
// invocations that found it stale only one replaces it.
Attempt TakeOver(const std::string& path, const LivenessTest& isRunning) {
  auto stale = fs->OpenFile(path, platform::kOpenRead | platform::kOpenWrite, 0);
  if (!stale) {
    if (platform::IsNotExist(stale.error())) return CreateExclusive(path);
    // Not a file we may open for writing: remove it if we may, else the
    // write tells why the lock cannot be had.
    if (fs->Remove(path)) return CreateExclusive(path);
    return Done(fs->WriteFile(path, OwnPid(), 0644));
  }
  platform::File& file = **stale;
  if (auto locked = file.Lock(); !locked) return Done(locked);
  auto held = file.Stat();
  auto current = fs->Stat(path);
  if (!held || !current || held->inode != current->inode || held->device != current->device) return Retry();
  if (isRunning(path)) return Retry();

  if (fs->Remove(path)) return CreateExclusive(path);
  // The directory may not allow removal while the file itself is writable:
  // rewrite the locked file in place.
  if (auto t = file.Truncate(0); !t) return Done(t);
  if (auto w = file.Write(OwnPid()); !w) return Done(w);
  return Done(file.Close());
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
  return TakeOver(path, isRunning);
}

}  // namespace

platform::Status writePidFile(const std::string& path, platform::Duration timeout, platform::Duration pollInterval,
                              const LivenessTest& isRunning) {
  if (auto first = Look(path, isRunning); first && first->outcome == Outcome::kDone) return first->status;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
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
  auto content = fs->ReadFile(path);
  if (!content) return true;
  auto pid = platform::ParseInt64(*content);
  if (!pid) return true;
  if (*pid == ::getpid()) return false;
  return utils::ProcessExists(*pid);
}

}  // namespace watcher
