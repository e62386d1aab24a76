#include "watcher/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "fakes/fake_fs.h"
#include "fakes/fake_package_files.h"
#include "fakes/fake_package_manager.h"
#include "fakes/log_lines.h"
#include "platform/log.h"
#include "watcher/handles.h"

namespace watcher {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

constexpr char kRollback[] = "/usr/share/zavik-php-opts/rollback_version";
constexpr char kMarker[] = "/usr/share/zavik-php-opts/downgrade_version";
constexpr char kStore[] = "/var/lib/zavik-pkg-watcher/packages";
constexpr char kCannotKeep[] =
    "cannot keep the package files of corvane-php-zavik 1.0-1: a rollback to it needs a repository that still offers "
    "it";

class UpdateTest : public ::testing::Test {
 public:
  UpdateTest()
      : fs_guard_(fs, &fake_fs_),
        report_guard_(reportError, [this](const platform::Error& e) { reports_.push_back(e.Message()); }),
        log_guard_(std::make_unique<platform::MemoryLogSink>(log_)) {
    fake_fs_.AddDir("/usr/share/zavik-php-opts");
  }

  // Unless a test says otherwise, the repository offers every version, so
  // that each one can be kept.
  platform::Status Run() {
    if (!pm_.onDownload) fakes::ServePackageFiles(pm_, fake_fs_);
    PackageStore store(kStore, pm_);
    return update(kRollback, kMarker, pm_, store);
  }
  // The versions the store holds.
  std::vector<std::string> Kept() {
    auto names = fake_fs_.ListDir(kStore, 100);
    return names ? *names : std::vector<std::string>{};
  }

  std::vector<std::string> Logged() const { return fakes::LoggedMessages(log_); }

  fakes::FakeFileSystem fake_fs_;
  fakes::FakePackageManager pm_;
  std::vector<std::string> reports_;
  platform::MemoryLogSink log_;

 private:
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_;
  fakes::ScopedHandle<std::function<void(const platform::Error&)>> report_guard_;
  platform::ScopedLogSink log_guard_;
};

TEST_F(UpdateTest, InstallsWithoutMarkerAndRecordsTheReplacedVersion) {
  fake_fs_.AddFile(kRollback, "0.9-1");
  ASSERT_TRUE(Run());
  // The installed version is kept first; after the install, the new one.
  EXPECT_THAT(fakes::ToolCallsWithoutReads(pm_),
              ElementsAre("CurrentVersion", "DownloadPackageFiles 1.0-1", "LatestAvailableVersion", "UpdatePackage",
                          "CurrentVersion", "DownloadPackageFiles 2.0-1"));
  EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  EXPECT_FALSE(fake_fs_.Exists(kMarker));
  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre("updated corvane-php-zavik from 1.0-1 to 2.0-1"));
  EXPECT_THAT(Kept(), ElementsAre("1.0-1", "2.0-1"));
}

TEST_F(UpdateTest, SkipLinesLeaveBothFilesAlone) {
  struct Case {
    std::string name;
    platform::Result<std::string> current, latest;
    std::string marker;  // empty: no marker file
    std::string line;
  };
  const platform::Error not_found = platform::Errorf("failed to get version of p: output: x, error: exit status 1");
  const Case cases[] = {
      {"nothing newer", std::string("1.0-1"),
       std::unexpected(platform::Errorf("wrapped: %w", {packagemanager::ErrNoNewerVersion})), "",
       "skipping update: latest version of corvane-php-zavik installed: 1.0-1"},
      {"nothing newer, version unknown", std::unexpected(not_found),
       std::unexpected(packagemanager::ErrNoNewerVersion), "",
       "skipping update: latest version of corvane-php-zavik installed: "},
      {"latest installed", std::string("2.0-1"), std::string("2.0-1"), "",
       "skipping update: latest version of corvane-php-zavik is installed: 2.0-1"},
      {"latest is the downgraded version", std::string("1.0-1"), std::string("2.0-1"), "2.0-1\n",
       "skipping update: available version == downgraded version: 2.0-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    fake_fs_ = fresh;
    fake_fs_.AddFile(kRollback, "0.9-1");
    if (!c.marker.empty()) fake_fs_.AddFile(kMarker, c.marker);
    pm_ = fakes::FakePackageManager();
    pm_.current = c.current;
    pm_.latest = c.latest;
    const size_t lines_before = log_.Lines().size();
    ASSERT_TRUE(Run());
    EXPECT_FALSE(pm_.Called("UpdatePackage"));
    EXPECT_EQ(fake_fs_.Content(kRollback), "0.9-1");
    EXPECT_EQ(fake_fs_.Exists(kMarker), !c.marker.empty());
    ASSERT_FALSE(Logged().empty());
    EXPECT_EQ(Logged().back(), c.line);
    EXPECT_GE(log_.Lines().size(), lines_before + 1);
  }
  EXPECT_THAT(reports_, IsEmpty());
}

TEST_F(UpdateTest, LatestEqualToCurrentNeverReadsTheMarker) {
  pm_.latest = std::string("1.0-1");
  fake_fs_.AddFile(kMarker, "x");
  fake_fs_.FailOn("read", kMarker, EACCES);
  ASSERT_TRUE(Run());
  EXPECT_FALSE(fake_fs_.Did("read", kMarker));
}

TEST_F(UpdateTest, EmptyOrBlankMarkerNeverBlocksAndIsRemovedAfterTheInstall) {
  for (const char* marker : {"", " \n\t"}) {
    SCOPED_TRACE(std::string("marker \"") + marker + "\"");
    fake_fs_.AddFile(kMarker, marker);
    pm_.current = std::string("1.0-1");
    bool marker_present_during_install = false;
    pm_.onUpdate = [&] { marker_present_during_install = fake_fs_.Exists(kMarker); };
    ASSERT_TRUE(Run());
    EXPECT_TRUE(marker_present_during_install);
    EXPECT_FALSE(fake_fs_.Exists(kMarker));
    EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  }
}

TEST_F(UpdateTest, MarkerOfAnotherVersionIsRemovedBeforeTheRollbackFileIsWritten) {
  fake_fs_.AddFile(kMarker, "1.5-1");
  ASSERT_TRUE(Run());
  const auto& log = fake_fs_.Log();
  const auto removed = std::find(log.begin(), log.end(), std::string("remove ") + kMarker);
  const auto written = std::find(log.begin(), log.end(), std::string("replace ") + kRollback);
  ASSERT_NE(removed, log.end());
  ASSERT_NE(written, log.end());
  EXPECT_LT(removed, written);
}

TEST_F(UpdateTest, FailedCurrentVersionQueryStillInstallsAndKeepsTheRollbackFile) {
  pm_.current = std::unexpected(platform::Errorf("rpm failed"));
  fake_fs_.AddFile(kRollback, "0.9-1");
  ASSERT_TRUE(Run());
  EXPECT_TRUE(pm_.Called("UpdatePackage"));
  EXPECT_EQ(fake_fs_.Content(kRollback), "0.9-1");
  EXPECT_THAT(Logged(), ElementsAre("failed to get version: rpm failed", "updated corvane-php-zavik to 2.0-1"));
}

TEST_F(UpdateTest, ErrorsChangeNeitherFile) {
  struct Case {
    std::string name;
    std::function<void(UpdateTest&)> arrange;
    std::string message;
    bool installs;
  };
  const Case cases[] = {
      {"latest-version query fails",
       [](UpdateTest& t) { t.pm_.latest = std::unexpected(platform::Errorf("yum failed")); },
       "failed to get latest available version: yum failed", false},
      {"latest version empty", [](UpdateTest& t) { t.pm_.latest = std::string(); },
       "failed to get latest available version", false},
      {"marker is a directory", [](UpdateTest& t) { t.fake_fs_.AddDir(kMarker); },
       std::string("failed to read file ") + kMarker + ": read " + kMarker + ": is a directory", false},
      {"installed version too long to record", [](UpdateTest& t) { t.pm_.current = std::string(4097, '1'); },
       "installed version is 4097 bytes long, more than the 4096 a state file holds", false},
      {"available version too long to record", [](UpdateTest& t) { t.pm_.latest = std::string(5000, '2'); },
       "available version is 5000 bytes long, more than the 4096 a state file holds", false},
      {"install fails without marker",
       [](UpdateTest& t) { t.pm_.updateResult = std::unexpected(platform::Errorf("failed install x")); },
       "failed to update package: failed install x", true},
      {"install fails with marker",
       [](UpdateTest& t) {
         t.fake_fs_.AddFile(kMarker, "1.5-1");
         t.pm_.updateResult = std::unexpected(platform::Errorf("failed install x"));
       },
       "failed to update package: failed install x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    fake_fs_ = fresh;
    fake_fs_.AddFile(kRollback, "0.9-1");
    pm_ = fakes::FakePackageManager();
    c.arrange(*this);
    const bool had_marker = fake_fs_.Exists(kMarker);
    auto r = Run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(pm_.Called("UpdatePackage"), c.installs);
    EXPECT_EQ(fake_fs_.Content(kRollback), "0.9-1");
    EXPECT_EQ(fake_fs_.Exists(kMarker), had_marker);
  }
  EXPECT_THAT(reports_, IsEmpty());
}

TEST_F(UpdateTest, VersionsAsLongAsAStateFileHoldsAreRecorded) {
  const std::string current(4096, '1');
  pm_.current = current;
  pm_.latest = std::string(4096, '2');
  ASSERT_TRUE(Run());
  EXPECT_TRUE(pm_.Called("UpdatePackage"));
  EXPECT_EQ(fake_fs_.Content(kRollback), current);
}

TEST_F(UpdateTest, FailuresAfterTheInstallAreReportedNotReturned) {
  fake_fs_.AddFile(kMarker, "1.5-1");
  fake_fs_.FailOn("remove", kMarker, EACCES);
  fake_fs_.FailOn("replace", kRollback, ENOSPC);
  ASSERT_TRUE(Run());
  EXPECT_THAT(reports_, ElementsAre(std::string("failed to remove file ") + kMarker + ": remove " + kMarker +
                                        ": permission denied",
                                    std::string("failed to write rollback version to ") + kRollback + ": write " +
                                        kRollback + ": no space left on device"));
}

TEST_F(UpdateTest, MissingStateDirectoryStillEndsWithoutError) {
  fakes::FakeFileSystem strict;
  strict.StrictDirectories();
  fake_fs_ = strict;
  fake_fs_.AddDirWith("/var/lib", 0755, ::geteuid());
  ASSERT_TRUE(Run());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], std::string("failed to write rollback version to ") + kRollback + ": open " + kRollback +
                             ": no such file or directory");
}

// A daily run with nothing newer keeps the installed version: when the
// next version comes and the repository drops this one, it is there.
TEST_F(UpdateTest, EveryRunKeepsTheInstalledVersion) {
  struct Case {
    std::string name;
    platform::Result<std::string> latest;
    std::string marker;
  };
  const Case cases[] = {
      {"nothing newer", std::unexpected(packagemanager::ErrNoNewerVersion), ""},
      {"latest installed", std::string("1.0-1"), ""},
      {"latest is the downgraded version", std::string("2.0-1"), "2.0-1"},
      {"the latest-version query fails", std::unexpected(platform::Errorf("yum failed")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    fake_fs_ = fresh;
    if (!c.marker.empty()) fake_fs_.AddFile(kMarker, c.marker);
    pm_ = fakes::FakePackageManager();
    pm_.latest = c.latest;
    (void)Run();
    EXPECT_FALSE(pm_.Called("UpdatePackage"));
    EXPECT_THAT(Kept(), ElementsAre("1.0-1"));
    EXPECT_THAT(reports_, IsEmpty());
    // Kept once: the next run finds it in the store and downloads nothing.
    pm_.calls.clear();
    (void)Run();
    EXPECT_FALSE(pm_.Called("DownloadPackageFiles 1.0-1"));
  }
}

TEST_F(UpdateTest, KeepSources) {
  struct Case {
    std::string name;
    std::function<void(UpdateTest&)> arrange;
    bool downloads;
  };
  const Case cases[] = {
      {"the store", [](UpdateTest& t) { (void)t.Run(); }, false},
      {"the tool's cache",
       [](UpdateTest& t) {
         for (const std::string name : {"corvane-php-zavik", "corvane-php-daemon"}) {
           const std::string path = "/var/cache/apt/archives/" + name + "_1.0-1_all.deb";
           t.fake_fs_.AddFile(path, fakes::PackageFileContent(name, "1.0-1"));
           t.pm_.cached[name + " 1.0-1"] = {path};
         }
       },
       false},
      {"a download", [](UpdateTest&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    fake_fs_ = fresh;
    pm_ = fakes::FakePackageManager();
    pm_.latest = std::string("1.0-1");
    fakes::ServePackageFiles(pm_, fake_fs_);
    c.arrange(*this);
    pm_.calls.clear();
    ASSERT_TRUE(Run());
    EXPECT_EQ(pm_.Called("DownloadPackageFiles 1.0-1"), c.downloads);
    EXPECT_THAT(Kept(), ElementsAre("1.0-1"));
  }
  EXPECT_THAT(reports_, IsEmpty());
}

// A version no source offers any more is reported once; the install goes
// ahead as without a store.
TEST_F(UpdateTest, AVersionThatCannotBeKeptIsReportedOnce) {
  fakes::ServePackageFiles(pm_, fake_fs_, {"2.0-1"});
  pm_.latest = std::string("1.0-1");
  ASSERT_TRUE(Run());
  ASSERT_TRUE(Run());
  EXPECT_THAT(reports_, ElementsAre(kCannotKeep));
  EXPECT_TRUE(fake_fs_.Exists(std::string(kStore) + "/1.0-1.reported"));

  pm_.latest = std::string("2.0-1");
  ASSERT_TRUE(Run());
  EXPECT_THAT(reports_, ElementsAre(kCannotKeep));
  EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  // The rollback version's note stays with it; the installed version is kept.
  EXPECT_THAT(Kept(), ElementsAre("1.0-1.reported", "2.0-1"));
}

// A store that cannot take the files (a full file system) still lets the
// update install, and says once that the rollback will need the repository.
TEST_F(UpdateTest, AFullStoreStillInstalls) {
  fake_fs_.FailUnder("write", std::string(kStore) + "/", ENOSPC);
  ASSERT_TRUE(Run());
  EXPECT_TRUE(pm_.Called("UpdatePackage"));
  EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], kCannotKeep);
  // An empty file still fits on a full file system: the report is remembered.
  EXPECT_THAT(Kept(), ElementsAre("1.0-1.reported"));
}

TEST_F(UpdateTest, TheInstalledVersionIsCheckedAfterTheInstall) {
  struct Case {
    std::string name;
    std::string after;  // the version installed after the tool's success
    bool returned;      // the error comes back, and nothing is recorded
  };
  const Case cases[] = {
      {"unchanged (dnf with best=False, a version lock)", "1.0-1", true},
      {"another version (dnf chose one in between)", "1.5-1", false},
      {"the latest version", "2.0-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    fake_fs_ = fresh;
    fake_fs_.AddFile(kRollback, "0.9-1");
    fake_fs_.AddFile(kMarker, "1.2-1");
    pm_ = fakes::FakePackageManager();
    pm_.installsChangeCurrent = false;
    pm_.onUpdate = [&] { pm_.current = c.after; };
    reports_.clear();
    const size_t lines = log_.Lines().size();
    auto r = Run();
    const std::string error =
        "update of corvane-php-zavik to 2.0-1 did not install it: installed version is " + c.after;
    if (c.returned) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), error);
      EXPECT_EQ(fake_fs_.Content(kRollback), "0.9-1");
      EXPECT_TRUE(fake_fs_.Exists(kMarker));
      EXPECT_EQ(log_.Lines().size(), lines);
      EXPECT_THAT(reports_, IsEmpty());
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
    EXPECT_FALSE(fake_fs_.Exists(kMarker));
    EXPECT_EQ(Logged().back(), "updated corvane-php-zavik from 1.0-1 to " + c.after);
    if (c.after == "2.0-1") {
      EXPECT_THAT(reports_, IsEmpty());
    } else {
      EXPECT_THAT(reports_, ElementsAre(error));
    }
    EXPECT_THAT(Kept(), ElementsAre("1.0-1", c.after));
  }
}

// After an install the store holds the installed and the rollback version,
// nothing else.
TEST_F(UpdateTest, TheStoreIsPrunedAfterAnInstall) {
  pm_.current = std::string("0.9-1");
  pm_.latest = std::string("1.0-1");
  ASSERT_TRUE(Run());
  EXPECT_THAT(Kept(), ElementsAre("0.9-1", "1.0-1"));
  pm_.latest = std::string("2.0-1");
  ASSERT_TRUE(Run());
  EXPECT_THAT(Kept(), ElementsAre("1.0-1", "2.0-1"));
  // A rollback file the update could not write keeps its own version.
  fake_fs_.FailOn("replace", kRollback, ENOSPC);
  pm_.latest = std::string("3.0-1");
  ASSERT_TRUE(Run());
  EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  EXPECT_THAT(Kept(), ElementsAre("1.0-1", "3.0-1"));
}

}  // namespace
}  // namespace watcher
