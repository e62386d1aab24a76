// The backend for RPM-based systems: rpm for what is installed, yum for
// what is available, updates and downgrades.
#pragma once

#include <memory>
#include <string>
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
};

// The version in `yum list available` output, as LatestAvailableVersion
// reads it: empty when there is no header or no row; the reader's error
// when a line read is too long.
platform::Result<std::string> parseAvailableVersion(std::string_view output);

}  // namespace packagemanager
