// A scripted PackageManager for unit tests: each operation answers what the
// test set and every call is recorded by name, in order.
#pragma once

#include <functional>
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

  // "CurrentVersion", "LatestAvailableVersion", "UpdatePackage",
  // "DowngradeToVersion <version>", "PackageLastInstallTime".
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
    return updateResult;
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

 private:
  packagemanager::PackageManager* target_;
};

}  // namespace fakes
