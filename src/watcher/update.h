// The update action of the update branch.
#pragma once

#include <string>

#include "packagemanager/packagemanager.h"
#include "platform/errors.h"

namespace watcher {

// Installs the latest available version of the managed package with its
// dependency packages and records the version it replaced in
// `rollbackVersionFile`. Skips (no error) when nothing newer is available,
// when the latest version is installed, and when the latest version is the
// one named in `downgradeVersionFile`, which a crash-triggered downgrade
// moved away from. Errors come back when nothing was installed because the
// latest-version query, the marker read or the install failed; failures
// after a successful install are reported, not returned.
platform::Status update(const std::string& rollbackVersionFile, const std::string& downgradeVersionFile,
                        packagemanager::PackageManager& pm);

}  // namespace watcher
