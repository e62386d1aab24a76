// The crash check of the crash-check branch and the downgrade it may lead to.
#pragma once

#include <cstdint>
#include <string>

#include "packagemanager/packagemanager.h"
#include "platform/errors.h"

namespace watcher {

// Where OSSEC writes its alerts.
inline constexpr char kOssecAlertLog[] = "/var/ossec/logs/alerts/alerts.log";
// What the rotated day files of OSSEC hold, kept between runs; the
// directory belongs to the packages.
inline constexpr char kAlertCountCache[] = "/var/lib/zavik-pkg-watcher/alert-counts";

struct SegfaultCount {
  bool triggered = false;
  uint64_t count = 0;
  platform::Error error;
};

// When the managed package was installed within `timeframe`, counts the
// segfault alerts of the module logged since the install and tells whether
// the count exceeds `threshold`. The count cache is read, and written unless
// the run has -noop. An install before the window is not
// watched (not triggered, no error). Errors: "failed to get package install
// time: %w", "invalid triggerTimeFrame: %v" (the install lies after the
// check), and the trigger's own error, unwrapped.
SegfaultCount checkAndCountSegfaults(packagemanager::PackageManager& pm, uint64_t threshold,
                                     platform::Duration timeframe);

// Rolls the managed package and its dependency packages back to the version
// in `rollbackVersionFile` and records the version rolled away from in
// `downgradeVersionFile`. Nothing happens when the marker exists already or
// the rollback version is installed. A failed marker write is reported, not
// returned.
platform::Status downgrade(const std::string& rollbackVersionFile, const std::string& downgradeVersionFile,
                           packagemanager::PackageManager& pm);

}  // namespace watcher
