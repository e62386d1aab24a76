// The update action of the update branch.
#pragma once

#include <string>

#include "packagemanager/packagemanager.h"
#include "platform/errors.h"
#include "watcher/store.h"

namespace watcher {

// Installs the latest available version of the managed package with its
// dependency packages and records the version it replaced in
// `rollbackVersionFile`. Skips (no error) when nothing newer is available,
// when the latest version is installed, and when the latest version is the
// one named in `downgradeVersionFile`, which a crash-triggered downgrade
// moved away from. Errors come back when nothing was installed because the
// latest-version query, the marker read or the install failed, or because
// the install left the installed version as it was ("update of %s to %s did
// not install it: installed version is %s"); failures after a successful
// install are reported, not returned.
//
// Every run first keeps the installed version's package files in `store`,
// so that a rollback to it never needs a repository that still offers it;
// when that cannot be done, "cannot keep the package files of %s %s: a
// rollback to it needs a repository that still offers it" is reported once
// per version. After an install, the version installed is kept and the
// store pruned to it and the rollback version.
platform::Status update(const std::string& rollbackVersionFile, const std::string& downgradeVersionFile,
                        packagemanager::PackageManager& pm, PackageStore& store);

}  // namespace watcher
