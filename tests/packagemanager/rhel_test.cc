// The RPM backend against stand-ins for rpm and yum put first on PATH: they
// record their argument vectors and print what the test scripted, so the
// real runner, argument passing and output capture are all exercised.
#include "packagemanager/rhel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "fakes/fake_runner.h"
#include "fakes/temp_dir.h"
#include "platform/reader.h"

namespace packagemanager {
namespace {

using Argv = std::vector<std::string>;
using std::chrono::seconds;

// The package named in every expected argument vector and message.
constexpr char kPackage[] = "corvane-php-zavik";
// Default dependencies; their order is kept in the argument vectors.
const std::vector<std::string> kDeps = {"corvane-php-daemon", "corvane-php-extra"};

// SetUp writes shell scripts named rpm and yum into a fresh directory and puts it first on PATH,
// so the real runner from Backend starts them; each run is logged to a calls file and replays what
// Script last wrote.
class RhelTest : public ::testing::Test {
 protected:
  // Each script appends one line to calls, its own name and then each argument after a tab, prints
  // tool.out and exits with the number in tool.status, or with 0 while that file does not exist.
  void SetUp() override {
    // temp_ is a member, so its directory already exists when SetUp runs.
    dir_ = temp_.path();
    for (const char* tool : {"rpm", "yum"}) {
      const std::string path = dir_ + "/" + tool;
      // printf '%s' writes each argument literally, so percent signs such as those in
      // %{INSTALLTIME} reach the log unchanged.
      std::ofstream(path) << "#!/bin/sh\n"
                          << "d='" << dir_ << "'\n"
                          << "{ printf '%s' " << tool << "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
                          << "printf '\\n'; } >> \"$d/calls\"\n"
                          << "cat \"$d/" << tool << ".out\" 2>/dev/null\n"
                          << "exit $(cat \"$d/" << tool << ".status\" 2>/dev/null || echo 0)\n";
      // Without the execute bits the runner could not start the scripts.
      std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    // The old PATH stays after the directory, so programs the scripts call, such as cat, are still
    // found.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }

  // PATH goes back before temp_ removes the directory.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The next runs of `tool` print `output` and exit with `status`.
  void Script(const std::string& tool, const std::string& output, int status = 0) {
    // Binary mode passes line ends such as "\r\n" to the backend byte for byte.
    std::ofstream(dir_ + "/" + tool + ".out", std::ios::binary) << output;
    // Read back by the script's exit $(cat ...).
    std::ofstream(dir_ + "/" + tool + ".status") << status;
    // Dropping the log makes Calls report only runs after this script; remove simply returns false
    // when there is no log yet.
    std::filesystem::remove(dir_ + "/calls");
  }

  // The argument vectors of the runs since the last Script, program first.
  std::vector<Argv> Calls() const {
    // With no calls file the stream does not open and the result is empty.
    std::vector<Argv> calls;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) {
      Argv argv;
      std::stringstream fields(line);
      // Each tab starts a new field, and the first field is the program name.
      for (std::string f; std::getline(fields, f, '\t');) argv.push_back(f);
      calls.push_back(argv);
    }
    return calls;
  }

  RhelPackageManager Backend(std::vector<std::string> deps = kDeps) {
    // The real command runner with a 20-second limit, so PATH lookup, argument passing and output
    // capture all take part.
    return RhelPackageManager(kPackage, std::move(deps), utils::NewExecCommandWithTimeout(seconds(20)));
  }

  // Built before SetUp and destroyed after TearDown, which removes the scripts and logs.
  fakes::TempDir temp_{"rhel_test"};
  std::string dir_;
  std::string old_path_;
};

TEST_F(RhelTest, CurrentVersion) {
  // rpm's output is returned with its line end trimmed.
  Script("rpm", "1.2.3-4.el8\n");
  auto pm = Backend();
  EXPECT_EQ(pm.CurrentVersion(), "1.2.3-4.el8");
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"rpm", "-q", "--queryformat=%{VERSION}-%{RELEASE}", kPackage}}));

  // Nothing is cached: a second call asks again.
  EXPECT_EQ(pm.CurrentVersion(), "1.2.3-4.el8");
  // The log was not reset between the calls, so it holds both runs.
  EXPECT_EQ(Calls().size(), 2u);

  // Two installed instances: the format has no separator.
  Script("rpm", "1.0-1.el82.0-1.el8");
  EXPECT_EQ(pm.CurrentVersion(), "1.0-1.el82.0-1.el8");

  // Exit status 1 makes the run fail; the message quotes the raw output after "output: ".
  Script("rpm", "package corvane-php-zavik is not installed\n", 1);
  auto failed = pm.CurrentVersion();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to get version of corvane-php-zavik: output: package corvane-php-zavik is not installed\n"
            ", error: exit status 1");
}

// The output is trimmed and parsed as a signed decimal, a leading "+" allowed; text that is no
// number fails with the trimmed text quoted, a value beyond 64 bits is out of range, and zero, a
// negative value or one too large for a time point is an "invalid time". A failing rpm gives a
// message without the package name.
TEST_F(RhelTest, PackageLastInstallTime) {
  struct Case {
    std::string output;
    int status;
    int64_t seconds;    // when there is no error
    std::string error;  // empty: success
  };
  // 17000000001700000000 is above 9223372036854775807, the largest 64-bit value, hence out of
  // range, while 99999999999 fits 64 bits; "-5\n" shows the trimming happens before the message.
  const std::vector<Case> cases = {
      {"1700000000", 0, 1700000000, ""},
      {" 1700000000\n", 0, 1700000000, ""},
      {"+1", 0, 1, ""},
      {"0", 0, 0, "invalid time corvane-php-zavik: 0"},
      {"-5\n", 0, 0, "invalid time corvane-php-zavik: -5"},
      // Later than a time point can hold (the year 2262).
      {"99999999999", 0, 0, "invalid time corvane-php-zavik: 99999999999"},
      {"17000000001700000000", 0, 0,
       "failed to convert time corvane-php-zavik: parsing \"17000000001700000000\": value out of range"},
      {"", 0, 0, "failed to convert time corvane-php-zavik: parsing \"\": invalid syntax"},
      {"(none)", 0, 0, "failed to convert time corvane-php-zavik: parsing \"(none)\": invalid syntax"},
      {"17 00", 0, 0, "failed to convert time corvane-php-zavik: parsing \"17 00\": invalid syntax"},
      {"-", 0, 0, "failed to convert time corvane-php-zavik: parsing \"-\": invalid syntax"},
      {"package corvane-php-zavik is not installed\n", 1, 0,
       "failed to query package: package corvane-php-zavik is not installed\n, error: exit status 1"},
  };
  // One backend serves all cases; Script resets the log, so each case sees exactly one run.
  auto pm = Backend();
  for (const auto& c : cases) {
    // Quote makes blanks and line ends of the output visible in the trace.
    SCOPED_TRACE(platform::Quote(c.output));
    Script("rpm", c.output, c.status);
    auto t = pm.PackageLastInstallTime();
    // This query spells the format option --qf, where CurrentVersion uses --queryformat=.
    EXPECT_EQ(Calls(), (std::vector<Argv>{{"rpm", "-q", "--qf", "%{INSTALLTIME}", kPackage}}));
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(*t, platform::Time(std::chrono::seconds(c.seconds)));
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
}

// The backend finds the first line holding "available packages" in any letter case and reads the
// line right after it, where the second field, split on blanks and tabs, is the version. A row
// with only one field counts as wrapped and the version is the first field of the next line. A
// blank line where a row or its continuation belongs, a missing header or empty output give an
// empty version without error. A leading run of digits and a colon is dropped as the epoch:
// "12:2.0-1" gives "2.0-1", while "v1:2.0-1" and ":2.0-1" stay.
TEST_F(RhelTest, LatestAvailableVersionReadsTheFirstRowAfterTheHeader) {
  struct Case {
    std::string name;
    std::string output;
    std::string version;
  };
  // yum prints this before the header; it is passed over like any line before it.
  const std::string meta = "Last metadata expiration check: 0:10:12 ago on Mon 04 Mar 2024 10:00:00 AM UTC.\n";
  // One byte over the reader's limit once its line end is added.
  const std::string too_long(platform::kMaxTokenSize, 'z');
  const std::vector<Case> cases = {
      {"plain", meta + "Available Packages\ncorvane-php-zavik.x86_64   2.0-1.el8   corvane\n", "2.0-1.el8"},
      {"header in lower case", "available packages\ncorvane-php-zavik.x86_64 2.0-1 corvane\n", "2.0-1"},
      {"header in upper case", "AVAILABLE PACKAGES\ncorvane-php-zavik.x86_64 2.0-1 corvane\n", "2.0-1"},
      {"text around the header", "  -- Available Packages (1) --  \ncorvane-php-zavik.x86_64 2.0-1 c\n", "2.0-1"},
      {"two fields suffice", "Available Packages\ncorvane-php-zavik.x86_64\t2.0-1\n", "2.0-1"},
      {"tabs and blanks between fields", "Available Packages\n \t a.x86_64 \t\t 3.1-2.EL9 \t repo \n", "3.1-2.EL9"},
      {"wrapped row",
       "Available Packages\ncorvane-php-zavik-with-a-very-long-name.x86_64\n       2.0-1.el8   corvane\n", "2.0-1.el8"},
      {"wrapped row without a next line", "Available Packages\ncorvane-php-zavik.x86_64\n", ""},
      {"wrapped row with a blank next line", "Available Packages\ncorvane-php-zavik.x86_64\n   \n2.0-1\n", ""},
      {"header is the last line", meta + "Available Packages\n", ""},
      {"header without line end", "Available Packages", ""},
      {"header followed by a blank line", "Available Packages\n\ncorvane-php-zavik.x86_64 2.0-1 corvane\n", ""},
      {"several rows: the first decides",
       "Available Packages\ncorvane-php-zavik.x86_64 2.0-1 c\ncorvane-php-zavik.i686 3.0-1 c\n", "2.0-1"},
      {"a second header is not looked for", "Available Packages\n\nAvailable Packages\na.x86_64 2.0-1 c\n", ""},
      {"no header", meta + "corvane-php-zavik.x86_64 2.0-1 corvane\n", ""},
      {"empty output", "", ""},
      {"CRLF line ends", "Available Packages\r\ncorvane-php-zavik.x86_64 2.0-1 corvane\r\n", "2.0-1"},
      {"epoch dropped", "Available Packages\ncorvane-php-zavik.x86_64  1:2.0-1  repo\n", "2.0-1"},
      {"longer epoch dropped", "Available Packages\na.x86_64  12:2.0-1  repo\n", "2.0-1"},
      {"epoch on a wrapped row dropped", "Available Packages\na-long-name.x86_64\n 3:2.0-1 repo\n", "2.0-1"},
      {"a colon after other text stays", "Available Packages\na.x86_64  v1:2.0-1  repo\n", "v1:2.0-1"},
      {"a leading colon stays", "Available Packages\na.x86_64  :2.0-1  repo\n", ":2.0-1"},
      {"the words of the failure in a successful run", "Error: No matching Packages to list\n", ""},
      {"a too-long line after the row is not read", "Available Packages\na.x86_64 2.0-1 c\n" + too_long + "\n",
       "2.0-1"},
  };
  // Every case here succeeds; "no version" is an empty string, not an error.
  auto pm = Backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("yum", c.output);
    auto v = pm.LatestAvailableVersion();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.version);
    EXPECT_EQ(Calls(), (std::vector<Argv>{{"yum", "list", "available", kPackage}}));
  }
}

// A line too long for the reader fails the call when it comes before the version is known: before
// the header, in place of the row, or as a wrapped row's continuation. The error is ErrTooLong
// with its bare message.
TEST_F(RhelTest, LatestAvailableVersionFailures) {
  auto pm = Backend();
  const std::string too_long(platform::kMaxTokenSize, 'z');
  for (const std::string& output :
       {too_long + "\nAvailable Packages\na.x86_64 2.0-1 c\n", "Available Packages\n" + too_long + "\n",
        "Available Packages\na-long-name.x86_64\n" + too_long + "\n"}) {
    SCOPED_TRACE(output.substr(0, 40));
    Script("yum", output);
    auto v = pm.LatestAvailableVersion();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(platform::ErrTooLong));
    EXPECT_EQ(v.error().Message(), "token too long");
  }

  // A failing yum whose output holds "Error: No matching Packages to list" in exactly this letter
  // case becomes ErrNoNewerVersion itself; the same words in a clean run gave an empty version
  // above.
  Script("yum", "Last metadata expiration check: 0:01:00 ago.\nError: No matching Packages to list\n", 1);
  auto none = pm.LatestAvailableVersion();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoNewerVersion);

  // Another letter case is not recognised, so the failure is reported like any other.
  Script("yum", "Error: no matching packages to list\n", 1);
  auto other = pm.LatestAvailableVersion();
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(ErrNoNewerVersion));
  EXPECT_EQ(other.error().Message(),
            "failed to get package info corvane-php-zavik: output: Error: no matching packages to list\n"
            ", error: exit status 1");
}

// The package and then each dependency are installed with -y; a failure puts "output " without a
// colon before the raw output, unlike the query messages.
TEST_F(RhelTest, UpdatePackage) {
  Script("yum", "Complete!\n");
  EXPECT_TRUE(Backend().UpdatePackage());
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"yum", "install", kPackage, kDeps[0], kDeps[1], "-y"}}));

  Script("yum", "Complete!\n");
  EXPECT_TRUE(Backend({}).UpdatePackage());
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"yum", "install", kPackage, "-y"}}));

  Script("yum", "Error: Nothing to do\n", 1);
  auto failed = Backend().UpdatePackage();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed install corvane-php-zavik: output Error: Nothing to do\n, error: exit status 1");
}

// Every name is pinned with "-" and the version for yum downgrade, and a failure is reported as
// "failed to downgrade".
TEST_F(RhelTest, DowngradeToVersion) {
  Script("yum", "Complete!\n");
  EXPECT_TRUE(Backend().DowngradeToVersion("1.0-1.el8"));
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"yum", "downgrade", "corvane-php-zavik-1.0-1.el8",
                                         "corvane-php-daemon-1.0-1.el8", "corvane-php-extra-1.0-1.el8", "-y"}}));

  Script("yum", "Complete!\n");
  EXPECT_TRUE(Backend({}).DowngradeToVersion("1.0-1"));
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"yum", "downgrade", "corvane-php-zavik-1.0-1", "-y"}}));

  Script("yum", "Error: Package corvane-php-zavik-1.0-1 not available.\n", 1);
  auto failed = Backend().DowngradeToVersion("1.0-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to downgrade corvane-php-zavik: output Error: Package corvane-php-zavik-1.0-1 not available.\n"
            ", error: exit status 1");
}

TEST(RhelFakeRunnerTest, RunnerErrorsArePrintedNotWrapped) {
  // A runner error carries no identity through the backend's messages.
  const platform::Error startFailure = platform::Error::New("failed to start yum: no such file or directory");
  // The raw pointer stays valid while pm owns the runner.
  auto runner = std::make_unique<fakes::FakeRunner>();
  fakes::FakeRunner* calls = runner.get();
  runner->On("yum", {"list", "available", kPackage}, "", startFailure);
  runner->On("yum", {"install", kPackage, "-y"}, "partial output\n", platform::Error::New("signal: killed"));
  RhelPackageManager pm(kPackage, {}, std::move(runner));

  auto v = pm.LatestAvailableVersion();
  ASSERT_FALSE(v);
  // With no output the message still holds "output: " followed by nothing.
  EXPECT_EQ(v.error().Message(),
            "failed to get package info corvane-php-zavik: output: , error: failed to start yum: no such file or "
            "directory");
  // Only the text survives, so Is cannot find the runner's error.
  EXPECT_FALSE(v.error().Is(startFailure));

  auto u = pm.UpdatePackage();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "failed install corvane-php-zavik: output partial output\n, error: signal: killed");
  // Failed runs are recorded like the others.
  EXPECT_EQ(calls->Calls().size(), 2u);
  EXPECT_EQ(pm.GetPackageName(), kPackage);
}

TEST(RhelFakeRunnerTest, AnswersInTurnThenRepeatsTheLast) {
  auto runner = std::make_unique<fakes::FakeRunner>();
  fakes::FakeRunner* script = runner.get();
  const Argv query = {"-q", "--queryformat=%{VERSION}-%{RELEASE}", kPackage};
  // Two answers are queued for the same vector.
  script->On("rpm", query, "1.0-1\n").On("rpm", query, "2.0-1\n");
  RhelPackageManager pm(kPackage, {}, std::move(runner));
  EXPECT_EQ(pm.CurrentVersion(), "1.0-1");
  EXPECT_EQ(pm.CurrentVersion(), "2.0-1");
  // Once the queue is down to its last answer, that answer repeats.
  EXPECT_EQ(pm.CurrentVersion(), "2.0-1");
  // No answer was scripted for this vector, so the runner fails with a message listing the program
  // and arguments joined by blanks.
  auto unscripted = pm.PackageLastInstallTime();
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(
      unscripted.error().Message(),
      "failed to query package: , error: fake runner: no answer for: rpm -q --qf %{INSTALLTIME} corvane-php-zavik");
  // The unanswered run is recorded too, which makes four.
  ASSERT_EQ(script->Calls().size(), 4u);
  EXPECT_EQ(script->Calls()[0], (fakes::FakeRunner::Call{"rpm", query}));
  EXPECT_EQ(script->Calls()[3].args, (Argv{"-q", "--qf", "%{INSTALLTIME}", kPackage}));
}

TEST(RhelPackageFilesTest, NamesCacheAndDownload) {
  fakes::FakeFileSystem files;
  fakes::ScopedHandle<platform::FileSystem*> guard(fs, &files);
  auto runner = std::make_unique<fakes::FakeRunner>();
  fakes::FakeRunner* script = runner.get();
  RhelPackageManager pm(kPackage, {"corvane-php-daemon"}, std::move(runner));

  // The file name is name, version and architecture joined as name-version.arch.rpm; the signed
  // flag plays no part.
  EXPECT_EQ(pm.PackageFileName({"corvane-php-zavik", "3.0-1.el9", "x86_64", true}),
            "corvane-php-zavik-3.0-1.el9.x86_64.rpm");

  // dnf keeps downloaded files per repository when keepcache is on.
  EXPECT_TRUE(pm.CachedPackageFiles(kPackage, "1.0-1").empty());
  files.AddDir("/var/cache/dnf");
  files.AddDir("/var/cache/dnf/baseos-0123/packages");
  files.AddDir("/var/cache/dnf/corvane-4567/packages");
  files.AddFile("/var/cache/dnf/corvane-4567/packages/corvane-php-zavik-1.0-1.noarch.rpm", "x");
  files.AddFile("/var/cache/dnf/corvane-4567/packages/corvane-php-zavik-1.0-10.noarch.rpm", "x");
  files.AddFile("/var/cache/dnf/corvane-4567/packages/corvane-php-zavik-extra-1.0-1.noarch.rpm", "x");
  files.AddFile("/var/cache/dnf/expired_repos.json", "[]");
  // Only a file named exactly <package>-<version>.<arch>.rpm inside a packages directory matches:
  // the 1.0-10 file and the extra package share the prefix but are not returned, and files
  // directly under /var/cache/dnf are passed over.
  EXPECT_EQ(pm.CachedPackageFiles(kPackage, "1.0-1"),
            (std::vector<std::string>{"/var/cache/dnf/corvane-4567/packages/corvane-php-zavik-1.0-1.noarch.rpm"}));

  // The files are fetched by reinstall --downloadonly into the given directory, each name pinned
  // with "-" and the version.
  const Argv reinstall = {"reinstall",
                          "--downloadonly",
                          "--downloaddir=/store/.download-1",
                          "corvane-php-zavik-1.0-1",
                          "corvane-php-daemon-1.0-1",
                          "-y"};
  script->On("yum", reinstall, "Complete!\nThe downloaded packages were saved in cache\n")
      .On("yum", reinstall, "Error: Installed package corvane-php-zavik-1.0-1.noarch (from corvane) not available.\n",
          platform::Error::New("exit status 1"));
  // The downloaded files are put in place by hand, since the runner writes nothing.
  files.AddDir("/store/.download-1");
  files.AddFile("/store/.download-1/corvane-php-zavik-1.0-1.noarch.rpm", "p");
  files.AddFile("/store/.download-1/corvane-php-daemon-1.0-1.noarch.rpm", "d");
  files.AddFile("/store/.download-1/notes.txt", "");
  // Only the .rpm files in the directory come back, here in name order; notes.txt is left out.
  EXPECT_EQ(pm.DownloadPackageFiles("1.0-1", "/store/.download-1"),
            (std::vector<std::string>{"/store/.download-1/corvane-php-daemon-1.0-1.noarch.rpm",
                                      "/store/.download-1/corvane-php-zavik-1.0-1.noarch.rpm"}));
  // The second queued answer makes the download fail; the message names both package and version.
  auto failed = pm.DownloadPackageFiles("1.0-1", "/store/.download-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Message(),
      "failed to download corvane-php-zavik 1.0-1: output Error: Installed package corvane-php-zavik-1.0-1.noarch "
      "(from corvane) not available.\n, error: exit status 1");
  EXPECT_EQ(script->Calls(), (std::vector<fakes::FakeRunner::Call>{{"yum", reinstall}, {"yum", reinstall}}));
}

// The backend runs rpm -qp with kPackageFileFormat and reads the line starting with the
// zavik-fields marker, passing over warnings such as the missing-key notice; the last field,
// "signed" or "unsigned", sets isSigned. A marker line one field short counts as no line at all.
TEST(RhelPackageFilesTest, ReadPackageFileFindsItsLineAmongWarnings) {
  struct Case {
    const char* name;
    std::string output;
    platform::Error error;
    std::string want;  // fields, or the error
  };
  const std::string path = "/s/corvane-php-zavik-3.0-1.noarch.rpm";
  const Case cases[] = {
      {"unsigned", "zavik-fields corvane-php-zavik 3.0-1 noarch unsigned\n", {}, "corvane-php-zavik 3.0-1 noarch 0"},
      {"signed, key not imported",
       "warning: " + path +
           ": Header V4 RSA/SHA256 Signature, key ID 350d275d: NOKEY\n"
           "zavik-fields corvane-php-zavik 3.0-1 noarch signed\n",
       {},
       "corvane-php-zavik 3.0-1 noarch 1"},
      {"no such line",
       "zavik-fields corvane-php-zavik 3.0-1\n",
       {},
       "package file " + path + ": no fields in the output of rpm"},
      {"not a package", "error: " + path + ": not an rpm package\n", platform::Error::New("exit status 1"),
       "failed to read package file " + path + ": output: error: " + path +
           ": not an rpm package\n, error: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_unique<fakes::FakeRunner>();
    fakes::FakeRunner* script = runner.get();
    // The runner matches the exact vector, so the format string is passed as the backend uses it.
    script->On("rpm", {"-qp", "--qf", kPackageFileFormat, path}, c.output, c.error);
    RhelPackageManager pm(kPackage, {}, std::move(runner));
    auto fields = pm.ReadPackageFile(path);
    // Fields are joined into one line with the flag as 1 or 0, so a single string per case covers
    // both outcomes.
    if (fields) {
      EXPECT_EQ(fields->name + " " + fields->version + " " + fields->arch + " " + (fields->isSigned ? "1" : "0"),
                c.want);
    } else {
      EXPECT_EQ(fields.error().Message(), c.want);
    }
  }
}

// Local files get yum's signature check where they carry a signature.
TEST(RhelPackageFilesTest, InstallPackageFilesChecksSignedFiles) {
  // In these cases --setopt=localpkg_gpgcheck=1 is added once, before the paths, when one or both
  // files are signed, and left out when none is. Paths keep their given order, and the backend's
  // dependency is not added.
  struct Case {
    bool firstSigned, secondSigned;
    Argv argv;
  };
  const Case cases[] = {
      {false, false, {"downgrade", "-y", "/s/a.rpm", "/s/b.rpm"}},
      {false, true, {"downgrade", "-y", "--setopt=localpkg_gpgcheck=1", "/s/a.rpm", "/s/b.rpm"}},
      {true, true, {"downgrade", "-y", "--setopt=localpkg_gpgcheck=1", "/s/a.rpm", "/s/b.rpm"}},
  };
  for (const auto& c : cases) {
    auto runner = std::make_unique<fakes::FakeRunner>();
    fakes::FakeRunner* script = runner.get();
    script->On("yum", c.argv, "Complete!\n");
    RhelPackageManager pm(kPackage, {"corvane-php-daemon"}, std::move(runner));
    EXPECT_TRUE(pm.InstallPackageFiles(
        {{"/s/a.rpm", {"a", "1-1", "noarch", c.firstSigned}}, {"/s/b.rpm", {"b", "1-1", "noarch", c.secondSigned}}}));
    EXPECT_EQ(script->Calls().at(0).args, c.argv);
  }
  auto runner = std::make_unique<fakes::FakeRunner>();
  runner->On("yum", {"downgrade", "-y", "/s/a.rpm"}, "Error: GPG check FAILED\n",
             platform::Error::New("exit status 1"));
  RhelPackageManager pm(kPackage, {}, std::move(runner));
  // Default-built fields count as unsigned, so no signature option appears.
  auto failed = pm.InstallPackageFiles({{"/s/a.rpm", {}}});
  ASSERT_FALSE(failed);
  // Failures share the downgrade wording and name the package, not the file.
  EXPECT_EQ(failed.error().Message(),
            "failed to downgrade corvane-php-zavik: output Error: GPG check FAILED\n, error: exit status 1");
}

}  // namespace
}  // namespace packagemanager
