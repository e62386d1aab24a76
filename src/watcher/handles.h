// The run's seams. Tests replace them; the defaults are the real thing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packagemanager/packagemanager.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace watcher {

// Largest state file (rollback version, downgrade marker) that is read: a
// version text is far shorter.
inline constexpr size_t kMaxStateFileBytes = 4096;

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
