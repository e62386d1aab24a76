// The contract between the watcher and the system's package tools, and the
// choice of the backend that fulfils it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace packagemanager {

// Every file access of the backends.
extern platform::FileSystem* fs;

// What the package tool says when it has nothing newer to offer:
// "newer version of package is not available". Recognise it with Is().
extern const platform::Error ErrNoNewerVersion;

// The 300-second limit of every package-tool run. A build may shorten it
// (WATCHER_TOOL_TIME_LIMIT_SECONDS) so that tests can show a hanging tool
// killed without waiting five minutes; nothing else depends on it.
#ifndef WATCHER_TOOL_TIME_LIMIT_SECONDS
#define WATCHER_TOOL_TIME_LIMIT_SECONDS 300
#endif
inline constexpr platform::Duration kToolTimeLimit = std::chrono::seconds(WATCHER_TOOL_TIME_LIMIT_SECONDS);

// Every tool run of a backend is limited to these.
inline constexpr platform::Duration kRhelCommandTimeout = kToolTimeLimit;
inline constexpr platform::Duration kDebianCommandTimeout = kToolTimeLimit;

// The most entries read from one directory of a package tool's cache.
inline constexpr size_t kMaxCacheEntries = 100'000;

// A package file as the package tool reads it from the file itself.
struct PackageFileFields {
  std::string name;
  std::string version;  // in the form CurrentVersion gives
  std::string arch;
  bool isSigned = false;  // carries an OpenPGP signature (RPM files)
  bool operator==(const PackageFileFields&) const = default;
};

// A package file and what the package tool read from it.
struct PackageFile {
  std::string path;  // absolute
  PackageFileFields fields;
};

class PackageManager {
 public:
  virtual ~PackageManager() = default;

  // The installed version of the managed package, trimmed of white space.
  // An error when the tool fails.
  virtual platform::Result<std::string> CurrentVersion() = 0;
  // Installs exactly `version` of the managed package and of every
  // dependency package, in one tool run that may go to a lower version.
  virtual platform::Status DowngradeToVersion(const std::string& version) = 0;
  // The package name the backend was made with.
  virtual std::string GetPackageName() const = 0;
  // The version the package sources would install now. ErrNoNewerVersion
  // when the tool says it has nothing to offer; an empty version (and no
  // error) when its answer holds none.
  virtual platform::Result<std::string> LatestAvailableVersion() = 0;
  // When the managed package was last installed, upgraded or downgraded.
  virtual platform::Result<platform::Time> PackageLastInstallTime() = 0;
  // Installs the managed package and every dependency package by name, in
  // one tool run, at the versions the tool chooses.
  virtual platform::Status UpdatePackage() = 0;

  // What keeping versions and installing from kept package files need.

  // The dependency packages the backend was made with, in their order.
  virtual std::vector<std::string> GetDependencyNames() const = 0;
  // The files in the package tool's own cache whose names say they hold
  // `name` at `version`, as absolute paths, for the caller to check. None
  // when the cache cannot be read. Runs no tool.
  virtual std::vector<std::string> CachedPackageFiles(const std::string& name, const std::string& version) = 0;
  // Has the package tool download the files of the managed package and of
  // every dependency package at `version`, the installed version, checked
  // as the repository's configuration asks. Gives the files that may be
  // them, for the caller to check; `downloadDir`, an empty directory, takes
  // them where the tool needs a directory of the caller's.
  virtual platform::Result<std::vector<std::string>> DownloadPackageFiles(const std::string& version,
                                                                          const std::string& downloadDir) = 0;
  // The package tool's reading of the package file at `path`.
  virtual platform::Result<PackageFileFields> ReadPackageFile(const std::string& path) = 0;
  // The file name that the package tool's own convention gives a package
  // file with these fields.
  virtual std::string PackageFileName(const PackageFileFields& fields) const = 0;
  // Installs the package files, in one tool run that may replace higher
  // versions by lower ones; other packages come from the repositories.
  virtual platform::Status InstallPackageFiles(const std::vector<PackageFile>& files) = 0;
};

struct PackageSpecs {
  std::string package;
  std::vector<std::string> dependencies;
};

// name + separator + version, and the same for each dependency in order.
// Nothing is validated or escaped.
PackageSpecs nameAndDepsWithVersion(const std::string& name, const std::string& version, const std::string& separator,
                                    const std::vector<std::string>& dependencies);

// The backend for this system's release ID (utils::OsName()). The error
// "unsupported OS: %s" names the ID when no backend serves it.
platform::Result<std::unique_ptr<PackageManager>> NewPackageManager(const std::string& name,
                                                                    std::vector<std::string> dependencies);

}  // namespace packagemanager
