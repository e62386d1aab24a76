#include "packagemanager/debianlike.h"

#include "platform/reader.h"
#include "platform/text.h"

namespace packagemanager {

DebianLikePackageManager::DebianLikePackageManager(std::string packageName, std::vector<std::string> dependencyNames,
                                                   std::unique_ptr<utils::ExecCommander> runner)
    : PackageName(std::move(packageName)),
      DependencyNames(std::move(dependencyNames)),
      execCommand(std::move(runner)) {}

platform::Result<std::string> DebianLikePackageManager::CurrentVersion() {
  utils::CommandResult r = execCommand->ExecCommand("dpkg-query", {"--showformat=${Version}", "--show", PackageName});
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed to get version of %s: output: %s, error: %v", {PackageName, r.output, r.error}));
  }
  return std::string(platform::TrimSpace(r.output));
}

platform::Status DebianLikePackageManager::DowngradeToVersion(const std::string& version) {
  PackageSpecs specs = nameAndDepsWithVersion(PackageName, version, "=", DependencyNames);
  std::vector<std::string> args = {"install", specs.package};
  args.insert(args.end(), specs.dependencies.begin(), specs.dependencies.end());
  args.push_back("--allow-downgrades");
  return install(std::move(args));
}

platform::Result<std::string> DebianLikePackageManager::LatestAvailableVersion() {
  utils::CommandResult r = execCommand->ExecCommand("apt-cache", {"policy", "--quiet=0", PackageName});
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed to get package info %s, output: %s, error: %v", {PackageName, r.output, r.error}));
  }
  return parsePolicyCandidate(r.output);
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
  utils::CommandResult r = execCommand->ExecCommand("apt-get", args);
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed install %s: output %s, error: %v", {PackageName, r.output, r.error}));
  }
  return {};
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
