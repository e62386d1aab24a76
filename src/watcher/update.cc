#include "watcher/update.h"

#include <optional>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "watcher/handles.h"

namespace watcher {

namespace {

// The version that the install replaced goes into the rollback file, unless
// it was not known. A failed write does not undo the install: it is reported.
void recordReplacedVersion(const std::string& rollbackVersionFile, const std::string& current) {
  if (current.empty()) return;
  // Replaced atomically: a crash or a full disk mid-write must not leave an
  // empty rollback file behind.
  if (auto written = fs->ReplaceFile(rollbackVersionFile, current); !written) {
    reportError(platform::Errorf("failed to write rollback version to %s: %w", {rollbackVersionFile, written.error()}));
  }
}

platform::Status install(packagemanager::PackageManager& pm) {
  if (auto installed = pm.UpdatePackage(); !installed) {
    return std::unexpected(platform::Errorf("failed to update package: %w", {installed.error()}));
  }
  return {};
}

// The installed version is what a later update replaces: kept now, while
// the repository still offers it, it is there for the rollback when the
// repository has moved on. When it cannot be kept, that is said once.
void keepInstalled(PackageStore& store, packagemanager::PackageManager& pm, const std::string& current) {
  // A version no state file can hold is never rolled back to; the update
  // says why it stops.
  if (current.empty() || current.size() > kMaxStateFileBytes) return;
  auto kept = store.Keep(current);
  if (kept || store.Reported(current)) return;
  reportError(platform::Wrap(platform::Sprintf("cannot keep the package files of %s %s: a rollback to it needs a "
                                               "repository that still offers it",
                                               {pm.GetPackageName(), current}),
                             kept.error()));
  store.RememberReported(current);
}

// What the install left: the version installed, when it could be read.
struct AfterInstall {
  std::optional<std::string> installed;
  bool unchanged = false;  // the version is the one before the install
  platform::Error error;   // the install did not install `latest`
};

// A tool may answer an install with success and change nothing (dnf with
// best=False or a version lock says "Nothing to do"), or install a version
// in between: the installed version tells.
AfterInstall checkInstalled(packagemanager::PackageManager& pm, const std::string& current, const std::string& latest) {
  auto now = pm.CurrentVersion();
  if (!now) {
    platform::Logf("failed to get version: %v", {now.error()});
    return {};
  }
  AfterInstall after{*now, !current.empty() && *now == current, {}};
  if (*now != latest) {
    after.error = platform::Errorf("update of %s to %s did not install it: installed version is %s",
                                   {pm.GetPackageName(), latest, *now});
  }
  return after;
}

// Says what was done, keeps the version now installed and lets the store
// hold only what can still matter: that version and the rollback version.
void finish(PackageStore& store, packagemanager::PackageManager& pm, const std::string& rollbackVersionFile,
            const std::string& current, const AfterInstall& after) {
  if (!after.installed) return;
  const std::string& installed = *after.installed;
  if (current.empty()) {
    platform::Logf("updated %s to %s", {pm.GetPackageName(), installed});
  } else {
    platform::Logf("updated %s from %s to %s", {pm.GetPackageName(), current, installed});
  }
  if (after.error) reportError(after.error);
  // A later update run tries again, and reports if it still cannot.
  if (auto kept = store.Keep(installed); !kept) {
    platform::Logf("failed to keep the package files of %s %s: %v", {pm.GetPackageName(), installed, kept.error()});
  }
  auto rollback = fs->ReadFile(rollbackVersionFile, kMaxStateFileBytes);
  if (!rollback && !platform::IsNotExist(rollback.error())) return;
  const std::string rollbackVersion = rollback ? std::string(platform::TrimSpace(*rollback)) : "";
  if (auto pruned = store.Prune({installed, rollbackVersion}); !pruned) {
    reportError(platform::Errorf("failed to prune the package store: %w", {pruned.error()}));
  }
}

}  // namespace

platform::Status update(const std::string& rollbackVersionFile, const std::string& downgradeVersionFile,
                        packagemanager::PackageManager& pm, PackageStore& store) {
  std::string current;
  if (auto version = pm.CurrentVersion(); version) {
    current = *version;
  } else {
    platform::Logf("failed to get version: %v", {version.error()});
  }
  keepInstalled(store, pm, current);

  auto latest = pm.LatestAvailableVersion();
  if (!latest) {
    if (latest.error().Is(packagemanager::ErrNoNewerVersion)) {
      platform::Logf("skipping update: latest version of %s installed: %s", {pm.GetPackageName(), current});
      return {};
    }
    return std::unexpected(platform::Errorf("failed to get latest available version: %w", {latest.error()}));
  }
  if (latest->empty()) return std::unexpected(platform::Errorf("failed to get latest available version"));
  if (*latest == current) {
    platform::Logf("skipping update: latest version of %s is installed: %s", {pm.GetPackageName(), current});
    return {};
  }

  // Either version ends up in a state file: the one replaced now, the new
  // one at the next update or rollback.
  if (auto fits = checkRecordable("installed", current); !fits) return fits;
  if (auto fits = checkRecordable("available", *latest); !fits) return fits;

  auto marker = fs->ReadFile(downgradeVersionFile, kMaxStateFileBytes);
  if (!marker && !platform::IsNotExist(marker.error())) {
    return std::unexpected(platform::Errorf("failed to read file %s: %w", {downgradeVersionFile, marker.error()}));
  }
  if (marker) {
    const std::string downgraded(platform::TrimSpace(*marker));
    if (*latest == downgraded) {
      platform::Logf("skipping update: available version == downgraded version: %s", {*latest});
      return {};
    }
  }

  // A termination signal waits for the install and its record: cut short,
  // the tool would go on without a record.
  const platform::TerminationSignalsHeld held;
  if (auto installed = install(pm); !installed) return installed;
  const AfterInstall after = checkInstalled(pm, current, *latest);
  // Nothing changed: the version before is still the one to return to.
  if (after.unchanged) return std::unexpected(after.error);
  if (marker) {
    // A different version is in: the crashing one is no longer a concern.
    if (auto removed = fs->Remove(downgradeVersionFile); !removed) {
      reportError(platform::Errorf("failed to remove file %s: %w", {downgradeVersionFile, removed.error()}));
    }
  }
  recordReplacedVersion(rollbackVersionFile, current);
  finish(store, pm, rollbackVersionFile, current, after);
  return {};
}

}  // namespace watcher
