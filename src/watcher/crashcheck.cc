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
                           packagemanager::PackageManager& pm) {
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
  if (auto rolledBack = pm.DowngradeToVersion(rollbackVersion); !rolledBack) {
    return std::unexpected(platform::Errorf("failed to downgrade: %w", {rolledBack.error()}));
  }
  // Replaced atomically like the rollback file: a torn marker would let the
  // crashing version back in.
  if (auto written = fs->ReplaceFile(downgradeVersionFile, *current); !written) {
    reportError(platform::Errorf("failed to write version: %w", {written.error()}));
  }
  return {};
}

}  // namespace watcher
