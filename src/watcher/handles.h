// The run's seams. Tests replace them; the defaults are the real thing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packagemanager/packagemanager.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace watcher {

// Largest state file (rollback version, downgrade marker) that is read: a
// version text is far shorter.
inline constexpr size_t kMaxStateFileBytes = 4096;

// A version that a state file could not hold, and so could not be read back:
// the error "<which> version is N bytes long, more than the M a state file
// holds". Checked before an install, so that no install leaves a record that
// breaks every later rollback.
inline platform::Status checkRecordable(std::string_view which, const std::string& version) {
  if (version.size() <= kMaxStateFileBytes) return {};
  return std::unexpected(platform::Errorf("%s version is %d bytes long, more than the %d a state file holds",
                                          {which, version.size(), kMaxStateFileBytes}));
}

// Every file access of the run and its actions.
extern platform::FileSystem* fs;
// Every clock reading of the run and its actions.
extern platform::Clock now;
// Every report of the run and its actions; sends the error to the
// error-reporting service before it returns.
extern std::function<void(const platform::Error&)> reportError;
// Makes the run's backend; packagemanager::NewPackageManager by default.
extern std::function<platform::Result<std::unique_ptr<packagemanager::PackageManager>>(
    const std::string& name, const std::vector<std::string>& dependencies)>
    newPackageManager;

}  // namespace watcher
