/*
 * Holds the file-system handle and the "no newer version" error that the backends share, builds
 * versioned package specs, and picks a backend from the OS release ID. NewPackageManager gives the
 * chosen backend the package name, the dependency list and a command runner limited to that
 * backend's timeout. Any other release ID yields an error instead of a backend.
 */
#include "packagemanager/packagemanager.h"

#include "packagemanager/debianlike.h"
#include "packagemanager/rhel.h"
#include "utils/execcommand.h"
#include "utils/utils.h"

namespace packagemanager {

// Every backend file access goes through this pointer, so reassigning it redirects those reads.
platform::FileSystem* fs = &platform::OsFileSystem();

const platform::Error ErrNoNewerVersion = platform::Error::New("newer version of package is not available");

PackageSpecs nameAndDepsWithVersion(const std::string& name, const std::string& version, const std::string& separator,
                                    const std::vector<std::string>& dependencies) {
  // Example: name "pkg", version "1.2-3", separator "-" and dependencies {"lib"} give package
  // "pkg-1.2-3" and dependencies {"lib-1.2-3"}.
  PackageSpecs specs{name + separator + version, {}};
  specs.dependencies.reserve(dependencies.size());
  for (const auto& dep : dependencies) specs.dependencies.push_back(dep + separator + version);
  return specs;
}

platform::Result<std::unique_ptr<PackageManager>> NewPackageManager(const std::string& name,
                                                                    std::vector<std::string> dependencies) {
  const std::string os = utils::OsName();
  if (os == "rocky" || os == "centos" || os == "almalinux" || os == "vestraos") {
    return std::make_unique<RhelPackageManager>(name, std::move(dependencies),
                                                utils::NewExecCommandWithTimeout(kRhelCommandTimeout));
  }
  if (os == "debian" || os == "ubuntu") {
    return std::make_unique<DebianLikePackageManager>(name, std::move(dependencies),
                                                      utils::NewExecCommandWithTimeout(kDebianCommandTimeout));
  }
  return std::unexpected(platform::Errorf("unsupported OS: %s", {os}));
}

}  // namespace packagemanager
