#include "packagemanager/debianlike.h"

#include "platform/log.h"
#include "platform/reader.h"
#include "platform/text.h"

namespace packagemanager {

namespace {

// apt-get's words, under LC_ALL=C, for a dpkg database left in the middle of
// a change.
constexpr std::string_view kDpkgInterrupted = "dpkg was interrupted";

}  // namespace

platform::Result<std::string> DebianLikePackageManager::CurrentVersion() {
  return queryVersion("dpkg-query", {"--showformat=${Version}", "--show", PackageName});
}

platform::Status DebianLikePackageManager::DowngradeToVersion(const std::string& version) {
  PackageSpecs specs = nameAndDepsWithVersion(PackageName, version, "=", DependencyNames);
  std::vector<std::string> args = {"install", specs.package};
  args.insert(args.end(), specs.dependencies.begin(), specs.dependencies.end());
  args.push_back("--allow-downgrades");
  return install(std::move(args));
}

platform::Result<std::string> DebianLikePackageManager::LatestAvailableVersion() {
  auto output =
      runTool("failed to get package info %s, output: %s, error: %v", "apt-cache", {"policy", "--quiet=0", PackageName});
  if (!output) return output;
  return parsePolicyCandidate(*output);
}

platform::Result<platform::Time> DebianLikePackageManager::PackageLastInstallTime() {
  auto info = fs->Stat(platform::Sprintf("/var/lib/dpkg/info/%s.list", {PackageName}));
  if (!info) return std::unexpected(info.error());
  return info->modified;
}

platform::Status DebianLikePackageManager::UpdatePackage() {
  std::vector<std::string> args = {"install", PackageName};
  args.insert(args.end(), DependencyNames.begin(), DependencyNames.end());
  return install(std::move(args));
}

platform::Status DebianLikePackageManager::install(std::vector<std::string> args) {
  args.push_back("-y");
  utils::CommandResult run = execCommand->ExecCommand("apt-get", args);
  if (run.error && run.output.contains(kDpkgInterrupted)) {
    configurePending();
    run = execCommand->ExecCommand("apt-get", args);
  }
  return outcome(checked("failed install %s: output %s, error: %v", std::move(run)));
}

void DebianLikePackageManager::configurePending() {
  platform::Logf("dpkg was interrupted: running dpkg --force-confdef --force-confold --configure -a");
  // Old configuration files are kept: nobody is there to answer a prompt.
  const utils::CommandResult run =
      execCommand->ExecCommand("dpkg", {"--force-confdef", "--force-confold", "--configure", "-a"});
  if (run.error) {
    platform::Logf("dpkg --configure -a failed: output %s, error: %v", {run.output, run.error});
    return;
  }
  platform::Logf("dpkg --configure -a done; running apt-get again");
}

platform::Result<std::string> parsePolicyCandidate(std::string_view output) {
  constexpr std::string_view kCandidate = "candidate:";
  platform::Scanner lines(output);
  if (!lines.Scan()) {
    if (lines.Err()) return std::unexpected(lines.Err());
    return std::string();
  }
  // apt prints "N: Unable to locate package P" first when it knows no such
  // package; the same words further down are some other notice.
  std::string first = platform::ToLowerAscii(lines.Token());
  if (first.contains("unable to locate package")) return std::unexpected(platform::Error::New(std::move(first)));
  while (lines.Scan()) {
    const std::string_view line = platform::TrimSpace(lines.Token());
    const size_t at = platform::ToLowerAscii(line).find(kCandidate);
    if (at == std::string::npos) continue;
    // The letter case stays: dpkg-query prints "2.0~RC1-1", and the two are
    // compared byte for byte.
    return std::string(platform::TrimSpace(line.substr(at + kCandidate.size())));
  }
  if (lines.Err()) return std::unexpected(lines.Err());
  return std::string();
}

}  // namespace packagemanager
