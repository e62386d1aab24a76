// A scripted PackageManager for unit tests: each operation answers what the
// test set and every call is recorded by name, in order.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packagemanager/packagemanager.h"

namespace fakes {

class FakePackageManager final : public packagemanager::PackageManager {
 public:
  explicit FakePackageManager(std::string name = "corvane-php-zavik") : name_(std::move(name)) {}

  platform::Result<std::string> current = std::string("1.0-1");
  platform::Result<std::string> latest = std::string("2.0-1");
  platform::Result<platform::Time> installTime = platform::Time();
  platform::Status updateResult;
  platform::Status downgradeResult;
  // Runs inside UpdatePackage / DowngradeToVersion, e.g. to look at files.
  std::function<void()> onUpdate;
  // A successful install changes `current` as a real one would: an update
  // to the latest version, a downgrade to the version asked for, an
  // install from files to the first file's version. Off: it stays.
  bool installsChangeCurrent = true;

  // Package files.
  std::vector<std::string> dependencies = {"corvane-php-daemon"};
  // "name version" -> files the tool's cache holds.
  std::map<std::string, std::vector<std::string>> cached;
  // Runs inside DownloadPackageFiles with the version and the download
  // directory (to put files there); its result is the answer.
  std::function<platform::Result<std::vector<std::string>>(const std::string&, const std::string&)> onDownload;
  // path -> what the tool reads from it; an unknown path is an error,
  // unless onReadFile answers.
  std::map<std::string, platform::Result<packagemanager::PackageFileFields>> fileFields;
  std::function<platform::Result<packagemanager::PackageFileFields>(const std::string&)> onReadFile;
  platform::Status installFilesResult;
  std::function<void(const std::vector<packagemanager::PackageFile>&)> onInstallFiles;

  // "CurrentVersion", "LatestAvailableVersion", "UpdatePackage",
  // "DowngradeToVersion <version>", "PackageLastInstallTime",
  // "DownloadPackageFiles <version>", "ReadPackageFile <path>",
  // "InstallPackageFiles <path> <path>...". Cache look-ups run no tool and
  // are not recorded.
  std::vector<std::string> calls;
  bool Called(const std::string& call) const {
    for (const auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

  platform::Result<std::string> CurrentVersion() override {
    calls.push_back("CurrentVersion");
    return current;
  }
  platform::Status DowngradeToVersion(const std::string& version) override {
    calls.push_back("DowngradeToVersion " + version);
    if (onUpdate) onUpdate();
    if (downgradeResult && installsChangeCurrent) current = version;
    return downgradeResult;
  }
  std::string GetPackageName() const override { return name_; }
  platform::Result<std::string> LatestAvailableVersion() override {
    calls.push_back("LatestAvailableVersion");
    return latest;
  }
  platform::Result<platform::Time> PackageLastInstallTime() override {
    calls.push_back("PackageLastInstallTime");
    return installTime;
  }
  platform::Status UpdatePackage() override {
    calls.push_back("UpdatePackage");
    if (onUpdate) onUpdate();
    if (updateResult && installsChangeCurrent && latest) current = *latest;
    return updateResult;
  }

  std::vector<std::string> GetDependencyNames() const override { return dependencies; }
  std::vector<std::string> CachedPackageFiles(const std::string& name, const std::string& version) override {
    auto it = cached.find(name + " " + version);
    return it == cached.end() ? std::vector<std::string>{} : it->second;
  }
  platform::Result<std::vector<std::string>> DownloadPackageFiles(const std::string& version,
                                                                  const std::string& downloadDir) override {
    calls.push_back("DownloadPackageFiles " + version);
    if (onDownload) return onDownload(version, downloadDir);
    return std::unexpected(platform::Error::New("failed to download " + name_ + " " + version + ": not offered"));
  }
  platform::Result<packagemanager::PackageFileFields> ReadPackageFile(const std::string& path) override {
    calls.push_back("ReadPackageFile " + path);
    auto it = fileFields.find(path);
    if (it == fileFields.end() && onReadFile) return onReadFile(path);
    if (it == fileFields.end()) return std::unexpected(platform::Error::New("not a package file: " + path));
    return it->second;
  }
  // name_version_arch.deb, with an epoch's colon as %3a.
  std::string PackageFileName(const packagemanager::PackageFileFields& f) const override {
    std::string version;
    for (const char c : f.version) version += c == ':' ? std::string("%3a") : std::string(1, c);
    return f.name + "_" + version + "_" + f.arch + ".deb";
  }
  platform::Status InstallPackageFiles(const std::vector<packagemanager::PackageFile>& files) override {
    std::string call = "InstallPackageFiles";
    for (const auto& f : files) call += " " + f.path;
    calls.push_back(call);
    if (onInstallFiles) onInstallFiles(files);
    if (installFilesResult && installsChangeCurrent && !files.empty()) current = files.front().fields.version;
    return installFilesResult;
  }

 private:
  std::string name_;
};

// Hands a test's fake to code that takes ownership of its backend.
class BorrowedPackageManager final : public packagemanager::PackageManager {
 public:
  explicit BorrowedPackageManager(packagemanager::PackageManager* target) : target_(target) {}
  platform::Result<std::string> CurrentVersion() override { return target_->CurrentVersion(); }
  platform::Status DowngradeToVersion(const std::string& v) override { return target_->DowngradeToVersion(v); }
  std::string GetPackageName() const override { return target_->GetPackageName(); }
  platform::Result<std::string> LatestAvailableVersion() override { return target_->LatestAvailableVersion(); }
  platform::Result<platform::Time> PackageLastInstallTime() override { return target_->PackageLastInstallTime(); }
  platform::Status UpdatePackage() override { return target_->UpdatePackage(); }
  std::vector<std::string> GetDependencyNames() const override { return target_->GetDependencyNames(); }
  std::vector<std::string> CachedPackageFiles(const std::string& name, const std::string& version) override {
    return target_->CachedPackageFiles(name, version);
  }
  platform::Result<std::vector<std::string>> DownloadPackageFiles(const std::string& version,
                                                                  const std::string& dir) override {
    return target_->DownloadPackageFiles(version, dir);
  }
  platform::Result<packagemanager::PackageFileFields> ReadPackageFile(const std::string& path) override {
    return target_->ReadPackageFile(path);
  }
  std::string PackageFileName(const packagemanager::PackageFileFields& f) const override {
    return target_->PackageFileName(f);
  }
  platform::Status InstallPackageFiles(const std::vector<packagemanager::PackageFile>& files) override {
    return target_->InstallPackageFiles(files);
  }

 private:
  packagemanager::PackageManager* target_;
};

}  // namespace fakes
