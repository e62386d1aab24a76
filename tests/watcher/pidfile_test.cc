#include "watcher/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/fake_fs.h"
#include "fakes/temp_dir.h"
#include "watcher/handles.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// The ID of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/watcher.pid";
  }

  platform::Status Lock(platform::Duration timeout, platform::Duration poll = 10ms) {
    return writePidFile(path_, timeout, poll, isProcessRunning);
  }
  std::string OwnPid() const { return std::to_string(::getpid()); }

  fakes::TempDir temp_{"pidfile_test"};
  std::string dir_;
  std::string path_;
};

TEST_F(PidFileTest, AbsentFileIsWrittenAtOnceWithModeLessUmask) {
  const mode_t old = ::umask(027);
  auto r = Lock(10s);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(path_), OwnPid());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(PidFileTest, StaleContentIsTakenOverAtOnce) {
  const std::string cases[] = {std::to_string(DeadPid()),
                               "0",
                               "-1",
                               "-42",
                               OwnPid(),
                               std::string("+").append(std::to_string(DeadPid())),
                               "2147483648"};
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    Spit(path_, content);
    const auto start = Clock::now();
    auto r = Lock(10s, 10s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_LT(Clock::now() - start, 5s);  // no poll interval was slept
    EXPECT_EQ(Slurp(path_), OwnPid());
  }
}

TEST_F(PidFileTest, UnreadableContentCountsAsRunningForTheWholeTimeout) {
  const std::string live = std::to_string(::getppid());
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"live holder", [&] { Spit(path_, live); }},
      {"trailing newline", [&] { Spit(path_, std::to_string(DeadPid()) + "\n"); }},
      {"empty", [&] { Spit(path_, ""); }},
      {"letters", [&] { Spit(path_, "12ab"); }},
      {"overflow", [&] { Spit(path_, "99999999999999999999"); }},
      {"directory", [&] { std::filesystem::create_directory(path_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    c.make();
    const auto start = Clock::now();
    auto r = Lock(150ms, 100ms);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Failed to acquire lock file at " + path_ + " in 150ms");
    // Passes begin at about 0, 100 and 200 ms; the one at 200 ms gives up.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(std::filesystem::exists(path_));  // the holder's file is untouched
  }
}

TEST_F(PidFileTest, TimeoutOfZeroOrLessFailsAfterTheFirstLivenessTest) {
  Spit(path_, std::to_string(::getppid()));
  int liveness_calls = 0;
  auto counting = [&](const std::string& p) {
    ++liveness_calls;
    return isProcessRunning(p);
  };
  auto zero = writePidFile(path_, 0s, 10s, counting);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "Failed to acquire lock file at " + path_ + " in 0s");
  EXPECT_EQ(liveness_calls, 1);
  auto negative = writePidFile(path_, -90min, 10s, counting);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "Failed to acquire lock file at " + path_ + " in -1h30m0s");
}

TEST_F(PidFileTest, ATimeOutBeyondTheClocksRangeWaitsForTheHolder) {
  Spit(path_, std::to_string(::getppid()));
  int passes = 0;
  // The holder runs for the first look and two more passes, then ends.
  auto holderEnds = [&](const std::string&) { return ++passes <= 3; };
  for (const platform::Duration timeout : {platform::Duration::max(), platform::Duration::max() / 2}) {
    passes = 0;
    Spit(path_, std::to_string(::getppid()));
    auto r = writePidFile(path_, timeout, 1ms, holderEnds);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Slurp(path_), OwnPid());
  }
}

TEST_F(PidFileTest, HolderThatEndsDuringTheWaitIsNoticedWithinOnePollInterval) {
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  Spit(path_, std::to_string(holder));
  // Reap the holder as soon as it ends: a zombie still answers signal 0.
  std::thread wait_for_holder([&] { ::waitpid(holder, nullptr, 0); });
  const auto start = Clock::now();
  auto r = Lock(10s, 100ms);
  const auto elapsed = Clock::now() - start;
  wait_for_holder.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(path_), OwnPid());
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);  // far below the 10-second time-out, with room for a loaded machine
}

// Anyone may read the PID file and so hold a lock on it; the take-over
// locks a file of its own that only this user may open.
TEST_F(PidFileTest, ALockHeldOnTheStaleFileDoesNotHoldTheTakeOverUp) {
  Spit(path_, std::to_string(DeadPid()));
  const int held = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = Lock(1s);
  ::close(held);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(path_), OwnPid());
  struct stat st {};
  ASSERT_EQ(::lstat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A lock file that others may open, or a link, keeps no one out: refused.
  const std::string lock = path_ + ".lock";
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  Spit(path_, std::to_string(DeadPid()));
  auto open = Lock(1s);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "lock file " + lock + ": must belong to this user with mode 0600");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", lock.c_str()), 0);
  auto linked = Lock(1s);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "open " + lock + ": too many levels of symbolic links");
}

// The take-over lock is held by a run that is stopped, frozen or slow: the
// wait for it ends at the time-out like the wait for a live holder.
TEST_F(PidFileTest, AHeldTakeOverLockIsWaitedForOnlyUpToTheTimeOut) {
  Spit(path_, std::to_string(DeadPid()));
  const std::string lock = path_ + ".lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Let go later, so that a wait without bound ends too, with a success.
  std::thread release([held] {
    std::this_thread::sleep_for(2s);
    ::close(held);
  });
  auto r = Lock(300ms, 50ms);
  release.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Failed to acquire lock file at " + path_ + " in 300ms");
}

// When the look finds the file stale and the look under the take-over lock
// finds it held, the run tries again, but only after a pause.
TEST_F(PidFileTest, LivenessTestsThatDisagreeAreRetriedAfterAPause) {
  Spit(path_, std::to_string(DeadPid()));
  int calls = 0;
  auto disagreeing = [&](const std::string&) { return ++calls % 2 == 0; };
  auto r = writePidFile(path_, 300ms, 100ms, disagreeing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Failed to acquire lock file at " + path_ + " in 300ms");
  // Two tests a pass, a pass every 100 ms.
  EXPECT_LE(calls, 20);
}

// Another user who may write the directory could block every take-over.
TEST_F(PidFileTest, ADirectoryOthersMayWriteIsRefused) {
  struct Case {
    mode_t mode;
    uid_t owner;  // -1: this user
    bool refused;
  };
  const uid_t me = static_cast<uid_t>(-1);
  std::vector<Case> cases = {
      {0700, me, false}, {0755, me, false}, {0777, me, true}, {01777, me, true}, {0775, me, true}, {0757, me, true},
  };
  if (::geteuid() == 0) cases.push_back({0755, 65534, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " owner " << std::dec << static_cast<int>(c.owner));
    const std::string dir = dir_ + "/d";
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.owner != me) {
      ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    const std::string path = dir + "/watcher.pid";
    auto r = writePidFile(path, 1s, 10ms, isProcessRunning);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "refusing PID file " + path + ": its directory is writable by other users");
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Slurp(path), OwnPid());
    }
  }
}

TEST_F(PidFileTest, MissingDirectoryGivesTheFileSystemError) {
  const std::string path = dir_ + "/missing/watcher.pid";
  auto r = writePidFile(path, 10s, 10ms, isProcessRunning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + path + ": no such file or directory");
}

TEST_F(PidFileTest, StaleFileInADirectoryTheCallerCannotWriteIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the lock as another user";
  // The directory belongs to root; the file is writable by everyone.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Spit(path_, std::to_string(DeadPid()));
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto r = writePidFile(path_, 1s, 10ms, isProcessRunning);
    if (!r) ::_exit(2);
    ::_exit(Slurp(path_) == std::to_string(::getpid()) ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(path_), std::to_string(child));
}

TEST_F(PidFileTest, StaleFileTheCallerCanNeitherRemoveNorWriteFailsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the lock as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Spit(path_, std::to_string(DeadPid()));
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto start = Clock::now();
    auto r = writePidFile(path_, 5s, 10ms, isProcessRunning);
    if (r) ::_exit(2);
    if (r.error().Message() != "open " + path_ + ": permission denied") ::_exit(4);
    ::_exit(Clock::now() - start < 2s ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PidFileFakeTest, StaleFileThatCannotBeRemovedIsRewrittenInPlace) {
  fakes::FakeFileSystem fake;
  fakes::ScopedHandle<platform::FileSystem*> guard(fs, &fake);
  const std::string path = "/run/watcher.pid";
  fake.AddFile(path, "0000000000000");
  fake.FailOn("remove", path, EACCES);
  auto r = writePidFile(path, 1s, 10ms, isProcessRunning);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake.Content(path), std::to_string(::getpid()));
  EXPECT_TRUE(fake.Did("remove", path));
}

// The content is in the file from the moment it appears: a write that fails
// (a full /run) leaves no empty PID file that later runs would wait for.
TEST(PidFileFakeTest, AFailedWriteLeavesNoPidFile) {
  fakes::FakeFileSystem fake;
  fakes::ScopedHandle<platform::FileSystem*> guard(fs, &fake);
  const std::string path = "/run/watcher.pid";
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  for (const std::string& written : {path, temp}) fake.FailOn("write", written, ENOSPC);
  auto r = writePidFile(path, 1s, 10ms, isProcessRunning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write " + path + ": no space left on device");
  EXPECT_FALSE(fake.Exists(path));
  EXPECT_FALSE(fake.Exists(temp));

  for (const std::string& written : {path, temp}) fake.FailOn("write", written, 0);
  auto next = writePidFile(path, 1s, 1s, isProcessRunning);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(fake.Content(path), std::to_string(::getpid()));
}

// Where the directory allows no new name, the stale file is rewritten in
// place; a failed write there must not leave it empty either.
TEST(PidFileFakeTest, AFailedRewriteInPlaceKeepsTheOldContent) {
  fakes::FakeFileSystem fake;
  fakes::ScopedHandle<platform::FileSystem*> guard(fs, &fake);
  const std::string path = "/run/watcher.pid";
  fake.AddFile(path, "0000000000000");
  fake.FailOn("remove", path, EACCES);
  fake.FailOn("write", path, ENOSPC);
  auto r = writePidFile(path, 1s, 10ms, isProcessRunning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write " + path + ": no space left on device");
  EXPECT_EQ(fake.Content(path), "0000000000000");
}

// A kill between linking the PID file into place and removing its
// temporary name leaves that name; the next holder removes those of
// processes that no longer run.
TEST_F(PidFileTest, TemporaryFilesOfEndedRunsAreRemovedByTheNextHolder) {
  const pid_t dead = DeadPid();
  Spit(path_, std::to_string(dead));
  struct Leftover {
    std::string name;
    bool removed;
  };
  const Leftover leftovers[] = {
      {path_ + ".tmp" + std::to_string(dead), true},
      {path_ + ".tmp" + OwnPid(), true},
      {path_ + ".tmp" + std::to_string(::getppid()), false},  // a run that is still taking it
      {path_ + ".tmpnotes", false},
      {path_ + ".tmp+" + std::to_string(dead), false},
      {dir_ + "/other.pid.tmp" + std::to_string(dead), false},
  };
  for (const Leftover& l : leftovers) Spit(l.name, std::to_string(dead));
  const auto start = Clock::now();
  auto r = Lock(10s, 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);  // taken over at once
  EXPECT_EQ(Slurp(path_), OwnPid());
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(std::filesystem::exists(l.name), !l.removed);
  }
}

TEST(PidFileRaceTest, ConcurrentInvocationsNeverHoldTheLockTogether) {
  fakes::TempDir temp("pidfile_race");
  const std::string& dir = temp.path();
  const std::string path = dir + "/watcher.pid";
  const std::string journal = dir + "/journal";
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale file" : "no file");
    std::filesystem::remove(journal);
    if (stale) Spit(path, std::to_string(DeadPid()));
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        auto r = writePidFile(path, 20s, 5ms, isProcessRunning);
        if (!r) ::_exit(2);
        // O_APPEND keeps the journal lines whole across processes.
        std::ofstream(journal, std::ios::app) << "start " << ::getpid() << "\n";
        ::usleep(20 * 1000);
        std::ofstream(journal, std::ios::app) << "end " << ::getpid() << "\n";
        ::unlink(path.c_str());
        ::_exit(0);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(Slurp(journal));
    std::string word, pid, open_pid;
    int holders = 0;
    while (lines >> word >> pid) {
      if (word == "start") {
        EXPECT_TRUE(open_pid.empty()) << pid << " started while " << open_pid << " held the lock";
        open_pid = pid;
        ++holders;
      } else {
        EXPECT_EQ(open_pid, pid);
        open_pid.clear();
      }
    }
    EXPECT_EQ(holders, 8);
  }
}

}  // namespace
}  // namespace watcher
