#include "watcher/update.h"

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

}  // namespace

platform::Status update(const std::string& rollbackVersionFile, const std::string& downgradeVersionFile,
                        packagemanager::PackageManager& pm) {
  std::string current;
  if (auto version = pm.CurrentVersion(); version) {
    current = *version;
  } else {
    platform::Logf("failed to get version: %v", {version.error()});
  }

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
  if (!marker) {
    if (!platform::IsNotExist(marker.error())) {
      return std::unexpected(platform::Errorf("failed to read file %s: %w", {downgradeVersionFile, marker.error()}));
    }
    // No downgrade recorded. A termination signal waits for the install
    // and its record: cut short, the tool would go on without a record.
    const platform::TerminationSignalsHeld held;
    if (auto installed = install(pm); !installed) return installed;
    recordReplacedVersion(rollbackVersionFile, current);
    return {};
  }

  const std::string downgraded(platform::TrimSpace(*marker));
  if (*latest == downgraded) {
    platform::Logf("skipping update: available version == downgraded version: %s", {*latest});
    return {};
  }
  const platform::TerminationSignalsHeld held;
  if (auto installed = install(pm); !installed) return installed;
  // A different version is in: the crashing one is no longer a concern.
  if (auto removed = fs->Remove(downgradeVersionFile); !removed) {
    reportError(platform::Errorf("failed to remove file %s: %w", {downgradeVersionFile, removed.error()}));
  }
  recordReplacedVersion(rollbackVersionFile, current);
  return {};
}

}  // namespace watcher
