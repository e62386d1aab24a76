#include "watcher/run.h"

#include <chrono>
#include <string>

#include "packagemanager/packagemanager.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/syslog.h"
#include "utils/utils.h"
#include "watcher/crashcheck.h"
#include "watcher/handles.h"
#include "watcher/options.h"
#include "watcher/pidfile.h"
#include "watcher/sentry.h"
#include "watcher/update.h"

namespace watcher {

namespace {

using namespace std::chrono_literals;

constexpr char kRollbackVersionFile[] = "/usr/share/zavik-php-opts/rollback_version";
constexpr char kDowngradeVersionFile[] = "/usr/share/zavik-php-opts/downgrade_version";
constexpr platform::Duration kPidFilePollInterval = 10s;
constexpr platform::Duration kReportFlushTimeout = 60s;
// The exit status of a command line that does not parse.
constexpr int kUsageStatus = 2;

// With -logging the lines go to syslog, or stay on standard error when no
// syslog service answers; without it they go nowhere.
void setUpLogging(const std::string& programName) {
  if (!options.logging) {
    platform::SetLogSink(nullptr);
    return;
  }
  if (auto sink = platform::NewSyslogSink(programName, platform::SyslogOptions{}); sink) {
    platform::SetLogSink(std::move(*sink));
  }
}

// The crash-check branch. Gives false when the run must end with status 1.
bool checkForCrashes(packagemanager::PackageManager& pm) {
  const SegfaultCount crashes = checkAndCountSegfaults(pm, options.threshold, options.timeframe);
  if (crashes.error) {
    reportError(platform::Errorf("failed to check trigger: %w", {crashes.error}));
    return false;
  }
  if (!crashes.triggered) return true;
  reportError(platform::Errorf("segfaults limit reached. segfaults threshold: %d, current segfaults count: %d",
                               {options.threshold, crashes.count}));
  if (options.noop) return true;
  PackageStore store(kPackageStore, pm);
  if (auto rolledBack = downgrade(kRollbackVersionFile, kDowngradeVersionFile, pm, store); !rolledBack) {
    reportError(platform::Errorf("failed to downgrade %s: %w", {options.package_name, rolledBack.error()}));
    return false;
  }
  return true;
}

// Exactly one of the three branches. Gives false when the run must end
// with status 1.
bool runBranch(packagemanager::PackageManager& pm, const platform::Result<std::string>& version) {
  if (options.update && !options.noop) {
    PackageStore store(kPackageStore, pm);
    if (auto updated = update(kRollbackVersionFile, kDowngradeVersionFile, pm, store); !updated) {
      reportError(platform::Errorf("failed to update package: %w", {updated.error()}));
      return false;
    }
    return true;
  }
  if (version.has_value() && !version->empty()) return checkForCrashes(pm);
  platform::Logf("failed to get version of %s: %v", {pm.GetPackageName(), platform::ErrorOf(version)});
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  platform::ResetChildSignal();
  utils::InitOsRelease();
  // The parser has told what it rejected; nothing else runs.
  const platform::Result<std::string> programName = ParseCommandLine(argc, argv);
  if (!programName) return kUsageStatus;
  setUpLogging(*programName);
  return run();
}

int run() {
  bool flushReports = false;
  if (platform::Error err = sentryInit(); err) {
    platform::Logf("failed to init sentry: %v", {err});
  } else {
    flushReports = true;
  }

  if (auto locked = writePidFile(options.pidfile, options.pidfile_timeout, kPidFilePollInterval, isProcessRunning);
      !locked) {
    reportError(platform::Errorf("failed to write pid file: %v", {locked.error()}));
    return 1;
  }

  auto pm = newPackageManager(options.package_name, options.dependency_list.names());
  if (!pm) {
    reportError(platform::Errorf("failed to initialize package manager: %w", {pm.error()}));
    return 1;
  }

  const platform::Result<std::string> version = (*pm)->CurrentVersion();
  if (version.has_value() && !version->empty()) setVersionTag(*version);

  // A stop signal held for an install or a downgrade stays held until its
  // failure is reported, or to the normal end: the run then ends with its
  // own status instead of dying by the signal.
  const platform::HeldSignalsKept holdToTheEnd;
  // The fatal ends above and here skip the clean-up on purpose: the PID file
  // stays for the next run to take over, and every report is out already.
  if (!runBranch(**pm, version)) return 1;

  (void)fs->Remove(options.pidfile);
  if (flushReports) flushSentry(kReportFlushTimeout);
  return 0;
}

}  // namespace watcher
