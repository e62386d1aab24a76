// The backend for Debian-based systems: dpkg-query for what is installed,
// the dpkg database for when, apt-cache for what is available and apt-get
// for updates and downgrades.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packagemanager/toolbackend.h"

namespace packagemanager {

class DebianLikePackageManager final : public ToolBackend {
 public:
  using ToolBackend::ToolBackend;

  // dpkg-query --showformat=${Version} --show P, trimmed: epoch and revision
  // as dpkg prints them. Fails with
  // "failed to get version of %s: output: %s, error: %v".
  platform::Result<std::string> CurrentVersion() override;
  // apt-get install P=V D1=V ... --allow-downgrades -y. Fails with
  // "failed install %s: output %s, error: %v". Like the update, mends an
  // interrupted dpkg once (see install).
  platform::Status DowngradeToVersion(const std::string& version) override;
  // apt-cache policy --quiet=0 P: the candidate, as parsePolicyCandidate
  // reads it. Fails with "failed to get package info %s, output: %s, error: %v"
  // when apt-cache fails. Never ErrNoNewerVersion: with the newest version
  // installed, the candidate is the installed version.
  platform::Result<std::string> LatestAvailableVersion() override;
  // The modification time of the package's file list in the dpkg database,
  // which dpkg rewrites on every install, upgrade and downgrade. The file
  // system's error, naming the path, when it cannot be read.
  platform::Result<platform::Time> PackageLastInstallTime() override;
  // apt-get install P D1 ... -y. Fails with "failed install %s: output %s, error: %v".
  platform::Status UpdatePackage() override;

 private:
  // apt-get with `args` and "-y"; updates and downgrades fail alike. When
  // apt-get refuses because "dpkg was interrupted" (a kill, a power cut, a
  // Ctrl-C during an earlier dpkg run), which it keeps saying until someone
  // runs dpkg --configure -a, runs that once (logged, through the same
  // runner and its limit), then apt-get once more.
  platform::Status install(std::vector<std::string> args);
  // dpkg --force-confdef --force-confold --configure -a, logged with its
  // outcome; a failure is left for the apt-get that follows to show.
  void configurePending();
};

// The candidate in `apt-cache policy` output: the rest of the first line
// after the first line that holds "candidate:" (in any letter case), trimmed,
// in the letter case apt printed. Empty when no line holds it. An error whose
// text is the lower-cased first line when that line says "unable to locate
// package"; the reader's error for a line longer than it holds.
platform::Result<std::string> parsePolicyCandidate(std::string_view output);

}  // namespace packagemanager
