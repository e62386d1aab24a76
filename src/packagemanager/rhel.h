// The backend for RPM-based systems: rpm for what is installed, yum for
// what is available, updates and downgrades.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packagemanager/toolbackend.h"

namespace packagemanager {

class RhelPackageManager final : public ToolBackend {
 public:
  using ToolBackend::ToolBackend;

  // rpm -q --queryformat=%{VERSION}-%{RELEASE} P, trimmed. Fails with
  // "failed to get version of %s: output: %s, error: %v".
  platform::Result<std::string> CurrentVersion() override;
  // yum downgrade P-V D1-V ... -y. Fails with
  // "failed to downgrade %s: output %s, error: %v".
  platform::Status DowngradeToVersion(const std::string& version) override;
  // yum list available P: the version column of the first row after the
  // "Available Packages" header, without an epoch ("1:2.0-1" gives 2.0-1).
  // ErrNoNewerVersion when yum fails with "No matching Packages to list";
  // "failed to get package info %s: output: %s, error: %v" when it fails
  // otherwise; the reader's error for a line longer than it holds.
  platform::Result<std::string> LatestAvailableVersion() override;
  // rpm -q --qf %{INSTALLTIME} P, seconds since the epoch. Fails with
  // "failed to query package: %s, error: %v" (the output, the tool error),
  // "failed to convert time %s: %v" or "invalid time %s: %d".
  platform::Result<platform::Time> PackageLastInstallTime() override;
  // yum install P D1 ... -y. Fails with "failed install %s: output %s, error: %v".
  platform::Status UpdatePackage() override;

  // The files in dnf's cache, /var/cache/dnf/*/packages, named for `name`
  // at `version` (any architecture); dnf keeps them there when keepcache is on.
  std::vector<std::string> CachedPackageFiles(const std::string& name, const std::string& version) override;
  // yum reinstall --downloadonly --downloaddir=DIR P-V D1-V ... -y: yum
  // applies the repository's gpgcheck to what it downloads. Gives the .rpm
  // files in DIR. Fails with "failed to download %s %s: output %s, error: %v".
  platform::Result<std::vector<std::string>> DownloadPackageFiles(const std::string& version,
                                                                  const std::string& downloadDir) override;
  // rpm -qp --qf with the name, version-release, architecture and whether
  // a signature is there. Fails with
  // "failed to read package file %s: output: %s, error: %v", or
  // "package file %s: no fields in the output of rpm".
  platform::Result<PackageFileFields> ReadPackageFile(const std::string& path) override;
  // name-version-release.arch.rpm, as repositories name them.
  std::string PackageFileName(const PackageFileFields& fields) const override;
  // yum downgrade -y FILE...; with --setopt=localpkg_gpgcheck=1 when a file
  // is signed. An unsigned file can only have come through a repository
  // with gpgcheck off (yum refuses it from one with gpgcheck on), so a
  // signed file is checked as its repository would, and an unsigned one as
  // its repository did. Fails with "failed to downgrade %s: output %s, error: %v".
  platform::Status InstallPackageFiles(const std::vector<PackageFile>& files) override;
};

// The version in `yum list available` output, as LatestAvailableVersion
// reads it: empty when there is no header or no row; the reader's error
// when a line read is too long.
platform::Result<std::string> parseAvailableVersion(std::string_view output);

// dnf's cache directory.
inline constexpr char kDnfCache[] = "/var/cache/dnf";

// The query format of ReadPackageFile: one line behind a mark of its own,
// since rpm may print warnings (a signature whose key is not imported) into
// the same stream.
inline constexpr char kPackageFileFormat[] =
    "zavik-fields %{NAME} %{VERSION}-%{RELEASE} %{ARCH} "
    "%|DSAHEADER?{signed}:{%|RSAHEADER?{signed}:{%|SIGGPG?{signed}:{%|SIGPGP?{signed}:{unsigned}|}|}|}|\n";

// The fields in the output of rpm -qp --qf kPackageFileFormat; an error
// when no line holds them.
platform::Result<PackageFileFields> parseRpmFields(std::string_view output, const std::string& path);

}  // namespace packagemanager
