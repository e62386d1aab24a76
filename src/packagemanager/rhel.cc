/*
 * Implements the package-manager contract for RPM systems by running rpm and yum through the
 * inherited runner and reading their text output. Installed versions and install times come from
 * rpm queries. Available versions come from the table that yum list prints; parseAvailableVersion
 * reads it and dropEpoch puts it in rpm's form. Cache lookups and downloads find .rpm files by
 * listing directories through the shared fs handle. ReadPackageFile pairs with parseRpmFields to
 * pick the marked line out of rpm's output.
 */
#include "packagemanager/rhel.h"

#include <limits>

#include "platform/reader.h"
#include "platform/text.h"

namespace packagemanager {

namespace {

// yum prints "epoch:version-release" for packages with an epoch; rpm -q
// prints "version-release". Versions are compared byte for byte, so keep
// one form.
std::string dropEpoch(std::string version) {
  // Only a run of digits before the first colon counts as an epoch: "1:2.0-1" gives "2.0-1", while
  // ":2.0", "a1:2.0" and "2.0" come back unchanged.
  const size_t colon = version.find(':');
  if (colon == std::string::npos || colon == 0) return version;
  for (size_t i = 0; i < colon; ++i) {
    if (version[i] < '0' || version[i] > '9') return version;
  }
  return version.substr(colon + 1);
}

}  // namespace

platform::Result<std::string> RhelPackageManager::CurrentVersion() {
  return queryVersion("rpm", {"-q", "--queryformat=%{VERSION}-%{RELEASE}", PackageName});
}

platform::Status RhelPackageManager::DowngradeToVersion(const std::string& version) {
  // With version "1.0-1" and dependencies {"d"}, the arguments become: downgrade P-1.0-1 d-1.0-1
  // -y.
  PackageSpecs specs = nameAndDepsWithVersion(PackageName, version, "-", DependencyNames);
  std::vector<std::string> args = {"downgrade", specs.package};
  args.insert(args.end(), specs.dependencies.begin(), specs.dependencies.end());
  args.push_back("-y");
  return outcome(runTool("failed to downgrade %s: output %s, error: %v", "yum", args));
}

platform::Result<std::string> RhelPackageManager::LatestAvailableVersion() {
  utils::CommandResult r = execCommand->ExecCommand("yum", {"list", "available", PackageName});
  if (r.error) {
    // yum reports "no candidates" as a failed run, so this message is looked for in the output
    // before the generic failure is built.
    if (r.output.contains("No matching Packages to list")) return std::unexpected(ErrNoNewerVersion);
    return std::unexpected(
        platform::Errorf("failed to get package info %s: output: %s, error: %v", {PackageName, r.output, r.error}));
  }
  auto version = parseAvailableVersion(r.output);
  // A reader error is returned as is.
  if (!version) return version;
  return dropEpoch(std::move(*version));
}

platform::Result<platform::Time> RhelPackageManager::PackageLastInstallTime() {
  utils::CommandResult r = execCommand->ExecCommand("rpm", {"-q", "--qf", "%{INSTALLTIME}", PackageName});
  if (r.error) {
    return std::unexpected(platform::Errorf("failed to query package: %s, error: %v", {r.output, r.error}));
  }
  auto seconds = platform::ParseInt64(platform::TrimSpace(r.output));
  if (!seconds) {
    return std::unexpected(platform::Errorf("failed to convert time %s: %v", {PackageName, seconds.error()}));
  }
  // Beyond the year 2262 a time point in nanoseconds overflows.
  constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // kLatest is the largest count of seconds whose value in nanoseconds fits in int64, about
  // 9.22e9. Zero, negative and larger values are refused before the conversion below.
  if (*seconds <= 0 || *seconds > kLatest) {
    return std::unexpected(platform::Errorf("invalid time %s: %d", {PackageName, *seconds}));
  }
  return platform::Time(std::chrono::seconds(*seconds));
}

platform::Status RhelPackageManager::UpdatePackage() {
  std::vector<std::string> args = {"install", PackageName};
  args.insert(args.end(), DependencyNames.begin(), DependencyNames.end());
  args.push_back("-y");
  return outcome(runTool("failed install %s: output %s, error: %v", "yum", args));
}

std::vector<std::string> RhelPackageManager::CachedPackageFiles(const std::string& name, const std::string& version) {
  // An unreadable cache root gives an empty list instead of an error, and each unreadable
  // repository directory is skipped.
  auto repos = fs->ListDir(kDnfCache, kMaxCacheEntries);
  if (!repos) return {};
  // The trailing dot keeps version 1.0-1 from matching 1.0-10: "foo-1.0-1.x86_64.rpm" starts with
  // "foo-1.0-1." but "foo-1.0-10.x86_64.rpm" does not.
  const std::string prefix = name + "-" + version + ".";
  std::vector<std::string> found;
  for (const auto& repo : *repos) {
    const std::string dir = std::string(kDnfCache) + "/" + repo + "/packages";
    auto names = fs->ListDir(dir, kMaxCacheEntries);
    if (!names) continue;
    for (const auto& file : *names) {
      if (file.starts_with(prefix) && file.ends_with(".rpm")) found.push_back(dir + "/" + file);
    }
  }
  return found;
}

platform::Result<std::vector<std::string>> RhelPackageManager::DownloadPackageFiles(const std::string& version,
                                                                                    const std::string& downloadDir) {
  PackageSpecs specs = nameAndDepsWithVersion(PackageName, version, "-", DependencyNames);
  // --downloadonly keeps yum from installing anything; the files land in downloadDir, which is
  // listed afterwards.
  std::vector<std::string> args = {"reinstall", "--downloadonly", "--downloaddir=" + downloadDir, specs.package};
  args.insert(args.end(), specs.dependencies.begin(), specs.dependencies.end());
  args.push_back("-y");
  utils::CommandResult r = execCommand->ExecCommand("yum", args);
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed to download %s %s: output %s, error: %v", {PackageName, version, r.output, r.error}));
  }
  // Unlike CachedPackageFiles, a listing failure here is an error. Every .rpm file in the
  // directory is returned, whichever package it holds.
  auto names = fs->ListDir(downloadDir, kMaxCacheEntries);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> found;
  for (const auto& file : *names) {
    if (file.ends_with(".rpm")) found.push_back(downloadDir + "/" + file);
  }
  return found;
}

platform::Result<PackageFileFields> RhelPackageManager::ReadPackageFile(const std::string& path) {
  utils::CommandResult r = execCommand->ExecCommand("rpm", {"-qp", "--qf", kPackageFileFormat, path});
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed to read package file %s: output: %s, error: %v", {path, r.output, r.error}));
  }
  return parseRpmFields(r.output, path);
}

std::string RhelPackageManager::PackageFileName(const PackageFileFields& fields) const {
  return fields.name + "-" + fields.version + "." + fields.arch + ".rpm";
}

platform::Status RhelPackageManager::InstallPackageFiles(const std::vector<PackageFile>& files) {
  std::vector<std::string> args = {"downgrade", "-y"};
  for (const auto& file : files) {
    // One signed file turns on the local-package check for the whole run; the break keeps the
    // option from being added more than once.
    if (file.fields.isSigned) {
      args.push_back("--setopt=localpkg_gpgcheck=1");
      break;
    }
  }
  for (const auto& file : files) args.push_back(file.path);
  return outcome(runTool("failed to downgrade %s: output %s, error: %v", "yum", args));
}

platform::Result<PackageFileFields> parseRpmFields(std::string_view output, const std::string& path) {
  platform::Scanner lines(output);
  while (lines.Scan()) {
    const auto fields = platform::Fields(lines.Token());
    // Lines without the five fields and the mark from kPackageFileFormat are skipped, such as rpm
    // warnings in the same output. The first matching line wins.
    if (fields.size() != 5 || fields[0] != "zavik-fields") continue;
    if (fields[4] != "signed" && fields[4] != "unsigned") continue;
    return PackageFileFields{std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
                             fields[4] == "signed"};
  }
  // With no matching line, a reader error takes precedence over the "no fields" error.
  if (lines.Err()) return std::unexpected(lines.Err());
  return std::unexpected(platform::Errorf("package file %s: no fields in the output of rpm", {path}));
}

platform::Result<std::string> parseAvailableVersion(std::string_view output) {
  platform::Scanner lines(output);
  std::string version;
  while (lines.Scan()) {
    // The header is matched without regard to case, anywhere in the trimmed line.
    if (!platform::ToLowerAscii(platform::TrimSpace(lines.Token())).contains("available packages")) continue;
    // Only the first row after the header counts; yum wraps a row after a
    // long name, putting the version first on the next line.
    if (lines.Scan()) {
      const auto row = platform::Fields(lines.Token());
      if (row.size() >= 2) {
        // In a row such as "pkg.x86_64 1:2.0-1 repo", the second field is the version.
        version = row[1];
      } else if (row.size() == 1 && lines.Scan()) {
        const auto next = platform::Fields(lines.Token());
        if (!next.empty()) version = next[0];
      }
    }
    // Only the first header is used. With no header, or no row after it, the version stays empty
    // and no error is returned.
    break;
  }
  if (lines.Err()) return std::unexpected(lines.Err());
  return version;
}

}  // namespace packagemanager
