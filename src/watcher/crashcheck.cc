#include "watcher/crashcheck.h"

#include <limits>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "trigger/ossec.h"
#include "watcher/handles.h"
#include "watcher/options.h"

namespace watcher {

namespace {

// t - d, held at the ends of the representable range instead of wrapping.
platform::Time SaturatingSub(platform::Time t, platform::Duration d) {
  int64_t out = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    out = d.count() < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return platform::Time(platform::Duration(out));
}

platform::Duration SaturatingSince(platform::Time later, platform::Time earlier) {
  return SaturatingSub(later, earlier.time_since_epoch()).time_since_epoch();
}

// A tool may answer with success and change nothing: only the installed
// version tells that the rollback happened.
platform::Status checkRolledBack(packagemanager::PackageManager& pm, const std::string& version) {
  auto installed = pm.CurrentVersion();
  if (!installed) return std::unexpected(platform::Errorf("failed to get version: %v", {installed.error()}));
  if (*installed != version) {
    return std::unexpected(platform::Errorf("downgrade of %s to %s did not install it: installed version is %s",
                                            {pm.GetPackageName(), version, *installed}));
  }
  return {};
}

// The downgrade as the package sources offer it.
platform::Status rollBack(packagemanager::PackageManager& pm, const std::string& version) {
  if (auto rolledBack = pm.DowngradeToVersion(version); !rolledBack) {
    return std::unexpected(platform::Errorf("failed to downgrade: %w", {rolledBack.error()}));
  }
  return checkRolledBack(pm, version);
}

// The downgrade from the files the store kept, each checked against its
// checksum first: a file that does not match is never installed.
platform::Status rollBackFromKeptFiles(packagemanager::PackageManager& pm, PackageStore& store,
                                       const std::string& version) {
  auto files = store.Verified(version);
  if (!files) return std::unexpected(files.error());
  if (auto installed = pm.InstallPackageFiles(*files); !installed) return installed;
  return checkRolledBack(pm, version);
}

}  // namespace

SegfaultCount checkAndCountSegfaults(packagemanager::PackageManager& pm, uint64_t threshold,
                                     platform::Duration timeframe) {
  const platform::Time checkTime = now();
  auto installed = pm.PackageLastInstallTime();
  if (!installed) return {false, 0, platform::Errorf("failed to get package install time: %w", {installed.error()})};

  const platform::Time windowStart = SaturatingSub(now(), timeframe);
  if (!(*installed > windowStart)) return {};

  const platform::Duration elapsed = SaturatingSince(checkTime, *installed);
  if (elapsed < platform::Duration(0)) {
    return {false, 0, platform::Errorf("invalid triggerTimeFrame: %v", {elapsed})};
  }

  // The trigger counts from its own, later reading of the clock minus the
  // elapsed time: from the install on.
  trigger::ossecTrigger crashes = trigger::NewOssecTrigger(kOssecAlertLog, threshold, elapsed);
  crashes.UseCountCache(kAlertCountCache, !options.noop);
  auto triggered = crashes.ShouldTrigger();
  return {triggered.value_or(false), crashes.GetCount(), platform::ErrorOf(triggered)};
}

platform::Status downgrade(const std::string& rollbackVersionFile, const std::string& downgradeVersionFile,
                           packagemanager::PackageManager& pm, PackageStore& store) {
  // Any marker means this version was rolled back once already; a failed
  // status query counts as no marker.
  if (fs->Stat(downgradeVersionFile)) {
    platform::Logf("package has been already downgraded");
    return {};
  }
  auto current = pm.CurrentVersion();
  if (!current) return std::unexpected(platform::Errorf("failed to get version: %v", {current.error()}));

  auto content = fs->ReadFile(rollbackVersionFile, kMaxStateFileBytes);
  if (!content) {
    return std::unexpected(platform::Errorf("failed to read %s: %w", {rollbackVersionFile, content.error()}));
  }
  if (content->empty()) {
    return std::unexpected(platform::Errorf("missing rollback version in %s", {rollbackVersionFile}));
  }
  const std::string rollbackVersion(platform::TrimSpace(*content));
  if (rollbackVersion == *current) {
    platform::Logf("skipping downgrade: current version == rollback version: %s", {*current});
    return {};
  }
  // The marker must be readable once written, or it stops nothing.
  if (auto fits = checkRecordable("installed", *current); !fits) return fits;
  // A termination signal waits for the downgrade and its marker.
  const platform::TerminationSignalsHeld held;
  bool fromKeptFiles = false;
  if (auto rolledBack = rollBack(pm, rollbackVersion); !rolledBack) {
    // The repository may no longer offer the version: the store may hold it.
    if (!store.Holds(rollbackVersion)) return rolledBack;
    auto fromFiles = rollBackFromKeptFiles(pm, store, rollbackVersion);
    if (!fromFiles) {
      return std::unexpected(
          platform::Errorf("%w; from kept package files: %v", {rolledBack.error(), fromFiles.error()}));
    }
    fromKeptFiles = true;
  }
  // Replaced atomically like the rollback file: a torn marker would let the
  // crashing version back in.
  if (auto written = fs->ReplaceFile(downgradeVersionFile, *current); !written) {
    reportError(platform::Errorf("failed to write version: %w", {written.error()}));
  }
  if (fromKeptFiles) {
    platform::Logf("rolled back %s from %s to %s from kept package files",
                   {pm.GetPackageName(), *current, rollbackVersion});
  } else {
    platform::Logf("rolled back %s from %s to %s", {pm.GetPackageName(), *current, rollbackVersion});
  }
  // Only the version installed now, which is the rollback version, can
  // still matter.
  if (auto pruned = store.Prune({rollbackVersion}); !pruned) {
    reportError(platform::Errorf("failed to prune the package store: %w", {pruned.error()}));
  }
  return {};
}

}  // namespace watcher
