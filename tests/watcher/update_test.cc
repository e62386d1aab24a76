/*
 * Tests watcher::update, which asks the package manager for the installed and latest versions,
 * installs the latest unless it is already installed or equals the version in the downgrade
 * marker, then records the replaced version in the rollback file and removes the marker. The
 * fixture swaps the global file system, the error reporter and the log sink for fakes through
 * scoped guards, so every Run goes through fake_fs_ and pm_. Errors before the install are
 * returned and leave both files untouched, while failures after it go to the reporter and Run
 * still succeeds.
 */
#include "watcher/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fakes/fake_fs.h"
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

// The guards are declared after fake_fs_ and log_, so they are built after the objects they point
// at and destroyed before them.
class UpdateTest : public ::testing::Test {
 public:
  UpdateTest()
      : fs_guard_(fs, &fake_fs_),
        report_guard_(reportError, [this](const platform::Error& e) { reports_.push_back(e.Message()); }),
        log_guard_(std::make_unique<platform::MemoryLogSink>(log_)) {
    // Without this directory, writes of the rollback file would fail in every test that keeps the
    // default fake.
    fake_fs_.AddDir("/usr/share/zavik-php-opts");
  }

  platform::Status Run() { return update(kRollback, kMarker, pm_); }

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
  EXPECT_THAT(pm_.calls, ElementsAre("CurrentVersion", "LatestAvailableVersion", "UpdatePackage"));
  // The rollback file now holds the version that was installed before the update, the fake's
  // default current version, not the old file content.
  EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  EXPECT_FALSE(fake_fs_.Exists(kMarker));
  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(UpdateTest, SkipLinesLeaveBothFilesAlone) {
  struct Case {
    std::string name;
    platform::Result<std::string> current, latest;
    std::string marker;  // empty: no marker file
    std::string line;
  };
  // Stands for a failed installed-version query, so the expected skip line ends with an empty
  // version.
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
    // Assigning into fake_fs_ rather than replacing the object keeps the installed fs handle
    // pointing at it.
    fake_fs_ = fresh;
    fake_fs_.AddFile(kRollback, "0.9-1");
    if (!c.marker.empty()) fake_fs_.AddFile(kMarker, c.marker);
    pm_ = fakes::FakePackageManager();
    pm_.current = c.current;
    pm_.latest = c.latest;
    // The sink keeps lines from earlier cases, so the check below requires at least one new line
    // per case.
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
  // A read of the marker would fail here, so the run succeeding proves the equal-version check
  // comes first.
  fake_fs_.FailOn("read", kMarker, EACCES);
  ASSERT_TRUE(Run());
  EXPECT_FALSE(fake_fs_.Did("read", kMarker));
}

TEST_F(UpdateTest, EmptyOrBlankMarkerNeverBlocksAndIsRemovedAfterTheInstall) {
  for (const char* marker : {"", " \n\t"}) {
    SCOPED_TRACE(std::string("marker \"") + marker + "\"");
    fake_fs_.AddFile(kMarker, marker);
    bool marker_present_during_install = false;
    // Records whether the marker still exists while the install runs, showing it is removed only
    // afterwards.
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
  // The fake logs each operation as "<op> <path>", so comparing the positions gives the order of
  // removal and write.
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
  // A failed installed-version query is logged, not returned, and leaves the old rollback content
  // because there is no version to record.
  EXPECT_THAT(Logged(), ElementsAre("failed to get version: rpm failed"));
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
         // With the install failing, the marker must survive, unlike the successful case where it
         // is removed.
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
    // Taken after arrange, so cases that add a marker expect it to still exist afterwards.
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
  // Exactly 4096 bytes is accepted, the boundary just below the rejected 4097.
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
  // Both post-install failures are reported in order, marker removal first, then the rollback
  // write.
  EXPECT_THAT(reports_, ElementsAre(std::string("failed to remove file ") + kMarker + ": remove " + kMarker +
                                        ": permission denied",
                                    std::string("failed to write rollback version to ") + kRollback + ": write " +
                                        kRollback + ": no space left on device"));
}

TEST_F(UpdateTest, MissingStateDirectoryStillEndsWithoutError) {
  fakes::FakeFileSystem strict;
  strict.StrictDirectories();
  // The fresh strict fake lacks the state directory added by the constructor, so opening the
  // rollback file fails.
  fake_fs_ = strict;
  ASSERT_TRUE(Run());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], std::string("failed to write rollback version to ") + kRollback + ": open " + kRollback +
                             ": no such file or directory");
}

}  // namespace
}  // namespace watcher
