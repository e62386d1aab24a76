/*
 * Gives the run's seams their real defaults: the operating system's file system, the system clock,
 * and a package-manager factory that forwards its name and dependency list unchanged.
 */
#include "watcher/handles.h"

namespace watcher {

platform::FileSystem* fs = &platform::OsFileSystem();
platform::Clock now = platform::SystemNow;
std::function<platform::Result<std::unique_ptr<packagemanager::PackageManager>>(const std::string&,
                                                                                const std::vector<std::string>&)>
    newPackageManager = [](const std::string& name, const std::vector<std::string>& dependencies) {
      return packagemanager::NewPackageManager(name, dependencies);
    };

}  // namespace watcher
