/*
 * Checks how NewPackageManager picks the RPM or the Debian backend from the release data that
 * utils::InitOsRelease reads out of /etc/os-release and /etc/system-release, served by an
 * in-memory file system, and that both backends receive the names unchanged. It also pins down how
 * nameAndDepsWithVersion builds pinned names and how ErrNoNewerVersion keeps its identity through
 * wrapping. The fixture points utils::fs at its file system and puts the global utils::osRelease
 * map back after each test, since both InitOsRelease and direct assignment change it.
 */
#include "packagemanager/packagemanager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "packagemanager/debianlike.h"
#include "packagemanager/rhel.h"
#include "utils/utils.h"

namespace packagemanager {
namespace {

class NewPackageManagerTest : public ::testing::Test {
 protected:
  // saved_ is taken when the fixture is built, before any test rereads the release data.
  void TearDown() override { utils::osRelease = saved_; }

  fakes::FakeFileSystem fs_;
  // Declared after fs_, so it is destroyed first and never outlives the file system it points at.
  fakes::ScopedHandle<platform::FileSystem*> guard_{utils::fs, &fs_};
  std::map<std::string, std::string> saved_ = utils::osRelease;
};

// From the cases: the ID value matches in any letter case once double quotes are removed, while
// single quotes, blanks around "=" or a suffix make it unsupported, and ID_LIKE is never
// consulted. Without /etc/os-release the first word of /etc/system-release is used, lower-cased;
// an os-release lacking ID leaves the other file unread and the error names an empty ID.
TEST_F(NewPackageManagerTest, SelectsByReleaseId) {
  struct Case {
    std::optional<std::string> os_release;
    std::optional<std::string> system_release;
    std::string error;  // empty: a backend is made
    bool debian = false;
  };
  const std::vector<Case> cases = {
      {"ID=rocky\n", std::nullopt, ""},
      {"ID=\"centos\"\n", std::nullopt, ""},
      {"ID=CentOS\n", std::nullopt, ""},
      {"ID=CENTOS\n", std::nullopt, ""},
      {"ID=cEnToS\n", std::nullopt, ""},
      {"ID=almalinux\n", std::nullopt, ""},
      {"ID=vestraos\n", std::nullopt, ""},
      {std::nullopt, "Rocky Linux release 8.6 (Green Obsidian)\n", ""},
      {std::nullopt, "CentOS Linux release 7.9.2009 (Core)\n", ""},
      {"ID=rhel\nID_LIKE=\"fedora\"\n", std::nullopt, "unsupported OS: rhel"},
      {"ID='rocky'\n", std::nullopt, "unsupported OS: 'rocky'"},
      {"ID=fedora\nID_LIKE=centos\n", std::nullopt, "unsupported OS: fedora"},
      {"ID=rocky-linux\n", std::nullopt, "unsupported OS: rocky-linux"},
      {"ID=debian\n", std::nullopt, "", true},
      {"ID=Debian\nID_LIKE=ubuntu\n", std::nullopt, "", true},
      {"ID=\"ubuntu\"\n", std::nullopt, "", true},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", std::nullopt, "unsupported OS: linuxmint"},
      {"ID=raspbian\n", std::nullopt, "unsupported OS: raspbian"},
      {"ID = rocky\n", std::nullopt, "unsupported OS: "},
      {"NAME=CentOS\n", "CentOS Linux release 7.9.2009 (Core)\n", "unsupported OS: "},
      {std::nullopt, "Red Hat Enterprise Linux release 8.6 (Ootpa)\n", "unsupported OS: red"},
      {std::nullopt, std::nullopt, "unsupported OS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release.value_or("<no os-release>") + " / " + c.system_release.value_or("<no system-release>"));
    // Each case starts from an empty file system and rereads the release data before
    // NewPackageManager consults it.
    fs_ = fakes::FakeFileSystem();
    if (c.os_release) fs_.AddFile("/etc/os-release", *c.os_release);
    if (c.system_release) fs_.AddFile("/etc/system-release", *c.system_release);
    utils::InitOsRelease();

    auto pm = NewPackageManager("corvane-php-zavik", {"corvane-php-daemon", "other"});
    if (!c.error.empty()) {
      ASSERT_FALSE(pm);
      EXPECT_EQ(pm.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(pm) << pm.error().Message();
    const std::vector<std::string> deps = {"corvane-php-daemon", "other"};
    if (c.debian) {
      // dynamic_cast confirms which backend was chosen; a null result fails the case.
      auto* debian = dynamic_cast<DebianLikePackageManager*>(pm->get());
      ASSERT_NE(debian, nullptr);
      EXPECT_EQ(debian->PackageName, "corvane-php-zavik");
      EXPECT_EQ(debian->DependencyNames, deps);
    } else {
      auto* rhel = dynamic_cast<RhelPackageManager*>(pm->get());
      ASSERT_NE(rhel, nullptr);
      EXPECT_EQ(rhel->PackageName, "corvane-php-zavik");
      EXPECT_EQ(rhel->DependencyNames, deps);
    }
    EXPECT_EQ((*pm)->GetPackageName(), "corvane-php-zavik");
  }
}

// Setting the map directly skips the files; empty, comma-holding and padded names pass through
// untouched.
TEST_F(NewPackageManagerTest, KeepsNamesAsGiven) {
  utils::osRelease = {{"ID", "rocky"}};
  auto pm = NewPackageManager("", {"", "a,b", " spaced "});
  ASSERT_TRUE(pm);
  EXPECT_EQ((*pm)->GetPackageName(), "");
  EXPECT_EQ(dynamic_cast<RhelPackageManager&>(**pm).DependencyNames, (std::vector<std::string>{"", "a,b", " spaced "}));
}

// Each name is joined to the version by the separator, "-" as the yum vectors use and "=" as the
// apt-get ones do; an empty version leaves the separator trailing.
TEST(NameAndDepsWithVersionTest, PinsEveryPackageToTheVersion) {
  PackageSpecs specs = nameAndDepsWithVersion("p", "1.2-3", "-", {"d1", "d2"});
  EXPECT_EQ(specs.package, "p-1.2-3");
  EXPECT_EQ(specs.dependencies, (std::vector<std::string>{"d1-1.2-3", "d2-1.2-3"}));

  specs = nameAndDepsWithVersion("p", "1:2.0-1", "=", {"d1"});
  EXPECT_EQ(specs.package, "p=1:2.0-1");
  EXPECT_EQ(specs.dependencies, std::vector<std::string>{"d1=1:2.0-1"});

  specs = nameAndDepsWithVersion("p", "", "-", {});
  EXPECT_EQ(specs.package, "p-");
  EXPECT_TRUE(specs.dependencies.empty());
}

// Is follows %w wrapping through two levels, %v only prints the text, and an error built with the
// same message is a different value, so identity goes by value rather than text.
TEST(ErrNoNewerVersionTest, IsOneValueFoundThroughWrapping) {
  EXPECT_EQ(ErrNoNewerVersion.Message(), "newer version of package is not available");
  const platform::Error twice = platform::Errorf("outer: %w", {platform::Errorf("inner: %w", {ErrNoNewerVersion})});
  EXPECT_TRUE(twice.Is(ErrNoNewerVersion));
  EXPECT_FALSE(platform::Errorf("printed: %v", {ErrNoNewerVersion}).Is(ErrNoNewerVersion));
  EXPECT_FALSE(platform::Error::New("newer version of package is not available").Is(ErrNoNewerVersion));
}

}  // namespace
}  // namespace packagemanager
