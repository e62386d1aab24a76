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
  return runInstall(args);
}

platform::Status DebianLikePackageManager::runInstall(const std::vector<std::string>& args) {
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

std::vector<std::string> DebianLikePackageManager::CachedPackageFiles(const std::string& name,
                                                                      const std::string& version) {
  auto names = fs->ListDir(kAptArchives, kMaxCacheEntries);
  if (!names) return {};
  const std::string prefix = aptQuote(name, "_:") + "_" + aptQuote(version, "_:") + "_";
  std::vector<std::string> found;
  for (const auto& file : *names) {
    if (file.starts_with(prefix) && file.ends_with(".deb")) found.push_back(std::string(kAptArchives) + "/" + file);
  }
  return found;
}

platform::Result<std::vector<std::string>> DebianLikePackageManager::DownloadPackageFiles(const std::string& version,
                                                                                          const std::string&) {
  PackageSpecs specs = nameAndDepsWithVersion(PackageName, version, "=", DependencyNames);
  std::vector<std::string> args = {"install", "--reinstall", "--download-only", specs.package};
  args.insert(args.end(), specs.dependencies.begin(), specs.dependencies.end());
  args.push_back("-y");
  utils::CommandResult r = execCommand->ExecCommand("apt-get", args);
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed to download %s %s: output %s, error: %v", {PackageName, version, r.output, r.error}));
  }
  std::vector<std::string> found = CachedPackageFiles(PackageName, version);
  for (const auto& dep : DependencyNames) {
    auto more = CachedPackageFiles(dep, version);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

platform::Result<PackageFileFields> DebianLikePackageManager::ReadPackageFile(const std::string& path) {
  const std::vector<std::string> wanted = {"Package", "Version", "Architecture"};
  std::vector<std::string> args = {"--field", path};
  args.insert(args.end(), wanted.begin(), wanted.end());
  utils::CommandResult r = execCommand->ExecCommand("dpkg-deb", args);
  if (r.error) {
    return std::unexpected(
        platform::Errorf("failed to read package file %s: output: %s, error: %v", {path, r.output, r.error}));
  }
  auto values = parseDebFields(r.output, wanted, path);
  if (!values) return std::unexpected(values.error());
  return PackageFileFields{(*values)[0], (*values)[1], (*values)[2], false};
}

std::string DebianLikePackageManager::PackageFileName(const PackageFileFields& fields) const {
  return aptQuote(fields.name, "_:") + "_" + aptQuote(fields.version, "_:") + "_" + aptQuote(fields.arch, "_:.") +
         ".deb";
}

platform::Status DebianLikePackageManager::InstallPackageFiles(const std::vector<PackageFile>& files) {
  std::vector<std::string> args = {"install", "--allow-downgrades", "-y"};
  for (const auto& file : files) args.push_back(file.path);
  return runInstall(args);
}

std::string aptQuote(std::string_view text, std::string_view bad) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (bad.contains(c) || c == '%' || byte <= 0x20 || byte >= 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

platform::Result<std::vector<std::string>> parseDebFields(std::string_view output,
                                                          const std::vector<std::string>& fields,
                                                          const std::string& path) {
  std::vector<std::string> values(fields.size());
  std::vector<bool> seen(fields.size(), false);
  platform::Scanner lines(output);
  while (lines.Scan()) {
    const std::string_view line = lines.Token();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.starts_with(' ') || line.starts_with('\t')) continue;
    const std::string key = platform::ToLowerAscii(line.substr(0, colon));
    for (size_t i = 0; i < fields.size(); ++i) {
      if (seen[i] || key != platform::ToLowerAscii(fields[i])) continue;
      values[i] = std::string(platform::TrimSpace(line.substr(colon + 1)));
      seen[i] = true;
    }
  }
  if (lines.Err()) return std::unexpected(lines.Err());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] || values[i].empty()) {
      return std::unexpected(platform::Errorf("package file %s: no field %s", {path, fields[i]}));
    }
  }
  return values;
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
