// The Debian backend against a scripted runner and an in-memory file system:
// the exact argument vectors, the apt-cache policy reading and every message.
#include "packagemanager/debianlike.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "fakes/fake_runner.h"
#include "fakes/log_lines.h"
#include "platform/log.h"
#include "platform/reader.h"

namespace packagemanager {
namespace {

using Argv = std::vector<std::string>;
using Call = fakes::FakeRunner::Call;

// The package every backend in this file is built with; it appears again inside the expected
// argument vectors, the pinned names and the error messages.
constexpr char kPackage[] = "corvane-php-zavik";
// A runner failure reused by several scripts; the downgrade check further down shows that the
// backend prints it into its own message instead of wrapping it.
const platform::Error kExit100 = platform::Error::New("exit status 100");

// Each test takes its backend from Backend and then scripts the runner through runner_ before it
// calls the backend.
class DebianLikeTest : public ::testing::Test {
 protected:
  // Ownership of the new FakeRunner moves into the backend while runner_ keeps a raw pointer, so
  // runner_ is usable only while the returned backend lives; each call points runner_ at a fresh,
  // empty script and record.
  DebianLikePackageManager Backend(std::vector<std::string> deps = {"corvane-php-daemon", "corvane-php-extra"}) {
    auto runner = std::make_unique<fakes::FakeRunner>();
    runner_ = runner.get();
    return DebianLikePackageManager(kPackage, std::move(deps), std::move(runner));
  }

  // Null until Backend is first called.
  fakes::FakeRunner* runner_ = nullptr;
};

TEST_F(DebianLikeTest, CurrentVersion) {
  auto pm = Backend();
  // The program name is not part of the vector: On and Call take it apart from the arguments.
  const Argv query = {"--showformat=${Version}", "--show", kPackage};
  // Two answers for the same vector are given out in turn, so the first call reads the version and
  // the second gets the failure.
  runner_->On("dpkg-query", query, "  1:2.0~RC1-1+deb12u1\n")
      .On("dpkg-query", query, "dpkg-query: no packages found matching corvane-php-zavik\n", platform::Error::New("exit status 1"));
  // Surrounding blanks and the line end are trimmed: "  1:2.0~RC1-1+deb12u1\n" gives
  // "1:2.0~RC1-1+deb12u1", with the epoch and the tilde kept.
  EXPECT_EQ(pm.CurrentVersion(), "1:2.0~RC1-1+deb12u1");
  auto failed = pm.CurrentVersion();
  ASSERT_FALSE(failed);
  // On failure the raw output, line end included, sits between "output: " and ", error: ".
  EXPECT_EQ(failed.error().Message(),
            "failed to get version of corvane-php-zavik: output: dpkg-query: no packages found matching "
            "corvane-php-zavik\n, error: exit status 1");
  // Every run is recorded, the failed one too, in the order made.
  EXPECT_EQ(runner_->Calls(), (std::vector<Call>{{"dpkg-query", query}, {"dpkg-query", query}}));
}

// The install time is the modification time of dpkg's file list for the package, read through the
// file system handle, so no command runs.
TEST_F(DebianLikeTest, PackageLastInstallTimeIsTheFileListsModificationTime) {
  fakes::FakeFileSystem files;
  // While guard lives, the backend's file system calls reach files.
  fakes::ScopedHandle<platform::FileSystem*> guard(fs, &files);
  const platform::Time installed(std::chrono::seconds(1700000123));
  // Only the time matters here; the mode and content just make the file complete.
  files.AddFile("/var/lib/dpkg/info/corvane-php-zavik.list", "/.\n/usr\n", 0644, installed);
  auto pm = Backend();
  EXPECT_EQ(pm.PackageLastInstallTime(), installed);
  // Only the file system is consulted, never the runner.
  EXPECT_TRUE(runner_->Calls().empty());

  // The file system's own error, with nothing added: it names the path.
  files = fakes::FakeFileSystem();
  // files was emptied in place just above, and the guard still points at it, so the stat now fails
  // with a not-exist error.
  auto missing = pm.PackageLastInstallTime();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "stat /var/lib/dpkg/info/corvane-php-zavik.list: no such file or directory");
  // The error keeps its not-exist identity, not only its text.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  files.AddFile("/var/lib/dpkg/info/corvane-php-zavik.list", "");
  // The file exists, but FailOn makes its stat fail with EACCES, which surfaces as "permission
  // denied" behind the same "stat <path>: " prefix.
  files.FailOn("stat", "/var/lib/dpkg/info/corvane-php-zavik.list", EACCES);
  auto denied = pm.PackageLastInstallTime();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "stat /var/lib/dpkg/info/corvane-php-zavik.list: permission denied");
}

// The parser skips the first line, which names the package, finds the first later line holding
// "candidate:" in any letter case, and returns what follows its first occurrence with blanks, tabs
// and the carriage return trimmed. No such line yields an empty version without error. Only a
// notice on the first line is an error, carrying that line lower-cased but not trimmed; the same
// notice further down is ignored.
TEST(ParsePolicyCandidateTest, Cases) {
  struct Case {
    const char* name;
    std::string output;
    std::string version;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"usual layout",
       "corvane-php-zavik:\n  Installed: 1.0-1\n  Candidate: 1.1-1\n  Version table:\n     1.1-1 500\n"
       "        500 file:/srv/repo ./ Packages\n *** 1.0-1 100\n        100 /var/lib/dpkg/status\n",
       "1.1-1", ""},
      {"capital letters kept", "p:\n  Installed: 1.0-1\n  Candidate: 2.0~RC1-1\n", "2.0~RC1-1", ""},
      {"epoch kept", "p:\n  Installed: (none)\n  Candidate: 1:3.0-1\n", "1:3.0-1", ""},
      {"(none) as it stands", "p:\n  Installed: (none)\n  Candidate: (none)\n", "(none)", ""},
      {"blanks around the candidate", "p:\n\t Candidate: \t 1.1-1 \t\r\n", "1.1-1", ""},
      {"any letter case of the word", "p:\n  CANDIDATE:1.1-1\n", "1.1-1", ""},
      {"text before the word", "p:\n  Kandidat/Candidate: 1.1-1\n", "1.1-1", ""},
      {"first of several", "p:\n  Candidate: 1.1-1\n  Candidate: 9.9-9\n", "1.1-1", ""},
      {"only the first candidate: splits", "p:\n  Candidate: candidate: 1\n", "candidate: 1", ""},
      {"candidate on the first line ignored", "Candidate: 1.1-1\n", "", ""},
      {"no candidate line", "p:\n  Installed: 1.0-1\n", "", ""},
      {"empty output", "", "", ""},
      {"notice on the first line", "N: Unable to locate package Corvane-PHP-Zavik\n", "",
       "n: unable to locate package corvane-php-zavik"},
      {"notice lower-cased, not trimmed", "  W: UNABLE TO LOCATE PACKAGE p  \r\n", "",
       "  w: unable to locate package p  "},
      {"notice on a later line", "W: Some index files failed\nN: Unable to locate package p\n", "", ""},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parsePolicyCandidate(c.output);
    // Error cases check the message and skip the version check.
    if (!c.error.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
      continue;
    }
    // If the parser fails where it should not, the streamed message shows why.
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.version);
  }
}

// A line of kMaxTokenSize bytes plus its line end is one byte too many for the reader, which then
// fails instead of returning a version; one byte fewer makes it fit.
TEST(ParsePolicyCandidateTest, LineTooLongForTheReader) {
  const std::string long_line(platform::kMaxTokenSize, 'x');
  struct Case {
    const char* name;
    std::string output;
    bool too_long;
  };
  const std::vector<Case> cases = {
      {"first line", long_line + "\n  Candidate: 1.1-1\n", true},
      {"before the candidate", "p:\n" + long_line + "\n  Candidate: 1.1-1\n", true},
      // The reading stops at the candidate.
      {"after the candidate", "p:\n  Candidate: 1.1-1\n" + long_line + "\n", false},
      // With its line end a line must fit into 65,536 bytes.
      {"just fits", "p:\n" + long_line.substr(1) + "\n  Candidate: 1.1-1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parsePolicyCandidate(c.output);
    if (c.too_long) {
      ASSERT_FALSE(v);
      // The reader's error comes back with its identity, so Is finds ErrTooLong.
      EXPECT_TRUE(v.error().Is(platform::ErrTooLong)) << v.error().Message();
    } else {
      // Compares the result itself with the expected string, so an error also fails the check.
      EXPECT_EQ(v, "1.1-1");
    }
  }
}

// Both a version and an "unable to locate" notice go through the parser; only a failing apt-cache
// yields the "failed to get package info" message, where a comma follows the name.
TEST_F(DebianLikeTest, LatestAvailableVersion) {
  auto pm = Backend();
  const Argv policy = {"policy", "--quiet=0", kPackage};
  // Three answers in turn: a candidate, a notice with a clean exit, then a failed run.
  runner_->On("apt-cache", policy, "corvane-php-zavik:\n  Installed: 1.0-1\n  Candidate: 1.1-1\n")
      .On("apt-cache", policy, "N: Unable to locate package corvane-php-zavik\n")
      .On("apt-cache", policy, "E: Could not open lock file\n", kExit100);
  EXPECT_EQ(pm.LatestAvailableVersion(), "1.1-1");
  auto unknown = pm.LatestAvailableVersion();
  ASSERT_FALSE(unknown);
  // The notice itself becomes the error, lower-cased, and it is not ErrNoNewerVersion.
  EXPECT_EQ(unknown.error().Message(), "n: unable to locate package corvane-php-zavik");
  EXPECT_FALSE(unknown.error().Is(ErrNoNewerVersion));
  auto failed = pm.LatestAvailableVersion();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to get package info corvane-php-zavik, output: E: Could not open lock file\n, error: exit status 100");
  // One apt-cache run per call, each with the same vector.
  EXPECT_EQ(runner_->Calls(), std::vector<Call>(3, Call{"apt-cache", policy}));
}

// An update installs the package and then each dependency in the given order, ending with -y; a
// downgrade pins every name with "=" and the version and puts --allow-downgrades before -y. With
// no dependencies only the package appears.
TEST_F(DebianLikeTest, UpdateAndDowngradeArgumentVectors) {
  struct Case {
    std::vector<std::string> deps;
    Argv update;
    Argv downgrade;
  };
  const std::vector<Case> cases = {
      {{"corvane-php-daemon", "corvane-php-extra"},
       {"install", kPackage, "corvane-php-daemon", "corvane-php-extra", "-y"},
       {"install", "corvane-php-zavik=1:1.0-1", "corvane-php-daemon=1:1.0-1", "corvane-php-extra=1:1.0-1",
        "--allow-downgrades", "-y"}},
      {{}, {"install", kPackage, "-y"}, {"install", "corvane-php-zavik=1:1.0-1", "--allow-downgrades", "-y"}},
  };
  for (const auto& c : cases) {
    // The update vectors differ in length, 5 against 3, which labels the cases.
    SCOPED_TRACE(c.update.size());
    // A fresh backend per case resets runner_ and its record.
    auto pm = Backend(c.deps);
    // On returns the runner, so answers chain.
    runner_->On("apt-get", c.update, "Setting up corvane-php-zavik\n").On("apt-get", c.downgrade, "");
    EXPECT_TRUE(pm.UpdatePackage());
    EXPECT_TRUE(pm.DowngradeToVersion("1:1.0-1"));
    EXPECT_EQ(runner_->Calls(), (std::vector<Call>{{"apt-get", c.update}, {"apt-get", c.downgrade}}));
  }
}

// Both failures name the package without its version and put "output " without a colon before the
// raw output; the downgrade uses the same "failed install" wording.
TEST_F(DebianLikeTest, FailedInstallsNameThePlainPackage) {
  auto pm = Backend({"corvane-php-daemon"});
  runner_->On("apt-get", {"install", kPackage, "corvane-php-daemon", "-y"}, "E: Unable to fetch\n", kExit100)
      .On("apt-get", {"install", "corvane-php-zavik=1.0-1", "corvane-php-daemon=1.0-1", "--allow-downgrades", "-y"},
          "E: Version '1.0-1' for 'corvane-php-zavik' was not found\n", kExit100);
  auto update = pm.UpdatePackage();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(),
            "failed install corvane-php-zavik: output E: Unable to fetch\n, error: exit status 100");
  auto downgrade = pm.DowngradeToVersion("1.0-1");
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().Message(),
            "failed install corvane-php-zavik: output E: Version '1.0-1' for 'corvane-php-zavik' was not found\n"
            ", error: exit status 100");
  // The runner's error is printed into the text, not wrapped, so Is does not find it.
  EXPECT_FALSE(downgrade.error().Is(kExit100));
  // GetPackageName returns the name the backend was built with.
  EXPECT_EQ(pm.GetPackageName(), kPackage);
}

// After a kill, a power cut or a Ctrl-C during a dpkg run, apt-get refuses
// every install until dpkg --configure -a has run: the backend runs it once,
// then apt-get once more.
TEST_F(DebianLikeTest, InterruptedDpkgIsMendedOnceThenTheInstallRunsAgain) {
  // Only a failing apt-get whose output carries this text starts the mend; the last case puts the
  // same words into a clean run and nothing more happens.
  const std::string interrupted =
      "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem. \n";
  const Argv update = {"install", kPackage, "-y"};
  const Argv downgrade = {"install", "corvane-php-zavik=1.0-1", "--allow-downgrades", "-y"};
  // --force-confdef and --force-confold let dpkg settle configuration-file questions without a
  // prompt, taking the default or keeping the installed file.
  const Argv configure = {"--force-confdef", "--force-confold", "--configure", "-a"};
  // The first log message; it spells out the dpkg arguments above.
  const std::string mending = "dpkg was interrupted: running dpkg --force-confdef --force-confold --configure -a";
  // One scripted reply; a default-built Error stands for a clean exit.
  struct Answer {
    std::string output;
    platform::Error error;
  };
  struct Case {
    const char* name;
    bool downgrade;
    std::vector<Answer> aptGet;  // in turn
    Answer dpkg;
    std::vector<std::string> programs;  // run in this order
    std::string error;                  // empty: success
    std::vector<std::string> logged;
  };
  // In the case where the mend fails, only one apt-get answer is queued, so the runner repeats it
  // and the second install reports the interruption again; that becomes the returned error, while
  // dpkg's failure is only logged with its line end printed as \n.
  const std::vector<Case> cases = {
      {"mended, then installed", false, {{interrupted, kExit100}, {"Setting up corvane-php-zavik\n", {}}},
       {"Setting up corvane-php-zavik (2.0-1) ...\n", {}}, {"apt-get", "dpkg", "apt-get"}, "",
       {mending, "dpkg --configure -a done; running apt-get again"}},
      {"a downgrade alike", true, {{interrupted, kExit100}, {"", {}}}, {"", {}}, {"apt-get", "dpkg", "apt-get"}, "",
       {mending, "dpkg --configure -a done; running apt-get again"}},
      {"the second try fails otherwise", false, {{interrupted, kExit100}, {"E: Unable to fetch\n", kExit100}},
       {"", {}}, {"apt-get", "dpkg", "apt-get"},
       "failed install corvane-php-zavik: output E: Unable to fetch\n, error: exit status 100",
       {mending, "dpkg --configure -a done; running apt-get again"}},
      {"the mend fails: apt-get says so once more, and nothing more is tried", false,
       {{interrupted, kExit100}}, {"dpkg: error processing package x\n", platform::Error::New("exit status 1")},
       {"apt-get", "dpkg", "apt-get"}, "failed install corvane-php-zavik: output " + interrupted + ", error: exit status 100",
       {mending, "dpkg --configure -a failed: output dpkg: error processing package x\\n, error: exit status 1"}},
      {"another failure", false, {{"E: Unable to fetch\n", kExit100}}, {"", {}}, {"apt-get"},
       "failed install corvane-php-zavik: output E: Unable to fetch\n, error: exit status 100", {}},
      {"the words in the output of a run that succeeded", false, {{"W: " + interrupted, {}}}, {"", {}}, {"apt-get"},
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // LoggedMessages reads sink at the end with each line's date and time cut off.
    platform::MemoryLogSink sink;
    platform::ScopedLogSink logged(std::make_unique<platform::MemoryLogSink>(sink));
    // Without dependencies the install vectors hold only the package.
    auto pm = Backend({});
    const Argv& install = c.downgrade ? downgrade : update;
    // All apt-get answers share one vector and are given out in turn, the last repeated.
    for (const Answer& a : c.aptGet) runner_->On("apt-get", install, a.output, a.error);
    runner_->On("dpkg", configure, c.dpkg.output, c.dpkg.error);
    auto result = c.downgrade ? pm.DowngradeToVersion("1.0-1") : pm.UpdatePackage();
    EXPECT_EQ(result.has_value(), c.error.empty());
    // ErrorOf of a success prints "<nil>", so one comparison covers both outcomes.
    EXPECT_EQ(platform::ErrorOf(result).Message(), c.error.empty() ? "<nil>" : c.error);
    std::vector<Call> want;
    // Expected calls are rebuilt from program names: dpkg always with the configure vector,
    // apt-get with the install vector of the case.
    for (const auto& program : c.programs) want.push_back({program, program == "dpkg" ? configure : install});
    EXPECT_EQ(runner_->Calls(), want);
    EXPECT_EQ(fakes::LoggedMessages(sink), c.logged);
  }
}

}  // namespace
}  // namespace packagemanager
