/*
 * Runs the operating-system FileSystem against a fresh temporary directory in each test. Errors
 * must read "op path: reason" and keep their errno for IsNotExist and HasErrno. The tests check
 * how writes, replaces and MakeDir set modes under different umasks, how replaces treat symbolic
 * links and temporaries left by earlier replaces, and that FIFOs and devices are refused without
 * ever being opened. Two tests fork children: one holds a FIFO writer blocked in open, and the
 * other hides /proc in a private mount namespace.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/temp_dir.h"

namespace platform {
namespace {

class OsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_ is built with the fixture, so each test works in its own empty directory.
    dir_ = temp_.path();
  }
  fakes::TempDir temp_{"fs_test"};
  std::string dir_;
  FileSystem& fs_ = OsFileSystem();
};

TEST_F(OsFileSystemTest, ErrorsNameOpPathAndReason) {
  // The second argument of ReadFile is a byte cap, tested in ReadFileStopsAtItsLimit; 1024 is
  // ample for the small files here.
  auto r = fs_.ReadFile(dir_ + "/missing", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));

  // A directory opens but its read fails, so this error names read rather than open, and it is not
  // a not-exist error.
  auto d = fs_.ReadFile(dir_, 1024);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(IsNotExist(d.error()));

  // A missing parent directory also counts as not existing.
  auto s = fs_.Stat(dir_ + "/missing/x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotExist(s.error()));
  EXPECT_EQ(fs_.Remove(dir_ + "/missing").error().Message(), "remove " + dir_ + "/missing: no such file or directory");
}

TEST_F(OsFileSystemTest, WriteFileCreatesWithModeAndTruncates) {
  // With umask 022 the first creation gets 0666 & ~022 = 0644. The second call only truncates and
  // rewrites the existing file.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(fs_.WriteFile(path, "longer content", 0666));
  ASSERT_TRUE(fs_.WriteFile(path, "short", 0600));
  ::umask(old_mask);
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "short");
  auto info = fs_.Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0644u);  // the first creation decided it
  EXPECT_EQ(info->size, 5);
}

TEST_F(OsFileSystemTest, ReplaceFileKeepsModeFollowsLinksAndLeavesNoTemporary) {
  const std::string path = dir_ + "/state";
  ASSERT_TRUE(fs_.WriteFile(path, "1.0-1", 0600));
  // ReplaceFile keeps the 0600 of the file it replaces rather than taking a mode from the umask.
  ASSERT_TRUE(fs_.ReplaceFile(path, "2.0-1"));
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "2.0-1");
  EXPECT_EQ(fs_.Stat(path)->mode & 0777, 0600u);

  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink("state", link.c_str()), 0);
  // Through a symbolic link the target file is rewritten and the link itself stays a link.
  ASSERT_TRUE(fs_.ReplaceFile(link, "3.0-1"));
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "3.0-1");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const mode_t old_mask = ::umask(027);
  // A file that did not exist gets 0666 & ~027 = 0640.
  ASSERT_TRUE(fs_.ReplaceFile(dir_ + "/new", "x"));
  ::umask(old_mask);
  EXPECT_EQ(fs_.Stat(dir_ + "/new")->mode & 0777, 0640u);

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // Only state, link and new remain, so no temporary file is left behind.
  EXPECT_EQ(entries, 3);
}

// What a kill during an earlier replace left beside the file goes with the
// next replace of that file, and nothing else does.
TEST_F(OsFileSystemTest, ReplacesRemoveTheTemporaryFilesOfEarlierReplaces) {
  struct Case {
    const char* name;
    std::function<Status(FileSystem&, const std::string&, std::string_view)> replace;
  };
  const Case cases[] = {
      {"ReplaceFile", [](FileSystem& fs, const std::string& p, std::string_view d) { return fs.ReplaceFile(p, d); }},
      {"ReplaceFileWithMode",
       [](FileSystem& fs, const std::string& p, std::string_view d) { return fs.ReplaceFileWithMode(p, d, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + c.name;
    ASSERT_TRUE(fs_.MakeDir(dir, 0700));
    const std::string path = dir + "/state";
    // The stale names are the base name plus ".tmp" with digits or nothing after it. The kept
    // names vary the base, drop the dot, change the suffix, add a prefix, or sit inside a
    // directory with the stale form of name.
    const std::string stale[] = {"state.tmp123", "state.tmp18446744073709551615", "state.tmp"};
    const std::string kept[] = {"state.tmpdir/inside", "other.tmp123", "statetmp1", "state.bak", "x.state.tmp1"};
    for (const std::string& name : stale) ASSERT_TRUE(fs_.WriteFile(dir + "/" + name, "1.0-1", 0600));
    // The directory must exist before the kept file inside it can be written.
    std::filesystem::create_directory(dir + "/state.tmpdir");
    for (const std::string& name : kept) ASSERT_TRUE(fs_.WriteFile(dir + "/" + name, "1.0-1", 0600));
    ASSERT_TRUE(c.replace(fs_, path, "2.0-1"));
    EXPECT_EQ(*fs_.ReadFile(path, 1024), "2.0-1");
    for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  }
}

TEST_F(OsFileSystemTest, LinkNeverReplacesWhatIsThere) {
  const std::string from = dir_ + "/from";
  ASSERT_TRUE(fs_.WriteFile(from, "42", 0644));
  ASSERT_TRUE(fs_.Link(from, dir_ + "/to"));
  EXPECT_EQ(*fs_.ReadFile(dir_ + "/to", 1024), "42");
  // A dangling link at the new name counts as there.
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  // Both an existing file and a dangling link at the new name make Link fail with EEXIST, and the
  // error names the new path.
  for (const std::string& taken : {dir_ + "/to", dir_ + "/dangling"}) {
    auto r = fs_.Link(from, taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "link " + taken + ": file exists");
    EXPECT_TRUE(HasErrno(r.error(), EEXIST));
  }
  auto missing = fs_.Link(dir_ + "/missing", dir_ + "/new");
  ASSERT_FALSE(missing);
  // A missing source gives a not-exist error rather than creating anything.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(OsFileSystemTest, ReadDirListsTheNames) {
  ASSERT_TRUE(fs_.WriteFile(dir_ + "/a", "", 0644));
  std::filesystem::create_directory(dir_ + "/b");
  auto names = fs_.ReadDir(dir_);
  ASSERT_TRUE(names) << names.error().Message();
  // The names are sorted before comparing, so the order ReadDir returns does not matter.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto missing = fs_.ReadDir(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/missing: no such file or directory");
}

TEST_F(OsFileSystemTest, ReplaceFileWithModeSetsTheModeAndReplacesALink) {
  const mode_t old_mask = ::umask(077);
  const std::string path = dir_ + "/cache";
  // Unlike ReplaceFile, the given mode is applied as is: umask 077 would otherwise have cut 0640
  // to 0600.
  ASSERT_TRUE(fs_.ReplaceFileWithMode(path, "one", 0640));
  EXPECT_EQ(fs_.Stat(path)->mode & 07777, 0640u);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The result is 0600 even though the file was changed to 0666, so the old mode is not kept here.
  ASSERT_TRUE(fs_.ReplaceFileWithMode(path, "two", 0600));
  ::umask(old_mask);
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "two");
  EXPECT_EQ(fs_.Stat(path)->mode & 07777, 0600u);

  // A link at the path is replaced; its target stays as it was.
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(fs_.WriteFile(target, "target", 0644));
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink("target", link.c_str()), 0);
  // A link at the path is replaced by a regular file, so the write does not go through to the
  // target.
  ASSERT_TRUE(fs_.ReplaceFileWithMode(link, "three", 0600));
  EXPECT_EQ(*fs_.ReadFile(target, 1024), "target");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*fs_.ReadFile(link, 1024), "three");

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // Only cache, target and the former link remain, so no temporary file is left.
  EXPECT_EQ(entries, 3);
  // The error names the final path, not any temporary name.
  EXPECT_EQ(fs_.ReplaceFileWithMode(dir_ + "/nodir/cache", "x", 0600).error().Message(),
            "open " + dir_ + "/nodir/cache: no such file or directory");
}

TEST_F(OsFileSystemTest, MakeDirSetsTheModeWhateverTheMask) {
  const mode_t old_mask = ::umask(077);
  // 0750 survives umask 077, which would otherwise have given 0700.
  ASSERT_TRUE(fs_.MakeDir(dir_ + "/d", 0750));
  ::umask(old_mask);
  auto info = fs_.Stat(dir_ + "/d");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_dir);
  EXPECT_EQ(info->mode & 07777, 0750u);
  // A second MakeDir on the same path fails with file exists instead of changing the mode.
  auto again = fs_.MakeDir(dir_ + "/d", 0700);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "mkdir " + dir_ + "/d: file exists");
}

TEST_F(OsFileSystemTest, ReplaceFileInMissingDirectoryNamesThePath) {
  auto r = fs_.ReplaceFile(dir_ + "/nodir/rollback_version", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/nodir/rollback_version: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST_F(OsFileSystemTest, OpenFileExclusiveAndLock) {
  const std::string path = dir_ + "/pid";
  // Create plus exclusive makes a second create of the same path fail, while this handle stays
  // open and locked.
  auto f = fs_.OpenFile(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("123"));
  ASSERT_TRUE((*f)->Lock());
  auto again = fs_.OpenFile(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_FALSE(again);
  // The returned error wraps the path error, whose Cause carries the errno.
  EXPECT_EQ(again.error().Cause().Errno(), EEXIST);
  // The handle still refers to the file at the path, because both Stats report the same inode.
  EXPECT_EQ((*fs_.Stat(path)).inode, (*(*f)->Stat()).inode);
  // Truncate through the handle cuts the written "123" to "1".
  ASSERT_TRUE((*f)->Truncate(1));
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "1");
}

// A FIFO would hold a plain open up until someone opens its other end; a
// device such as /dev/zero never ends. Neither is taken for a file.
TEST_F(OsFileSystemTest, WhatIsNeitherAFileNorADirectoryIsRefusedAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening, reading and opening read-write all give the same refusal for each of the three paths.
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const std::string refused = "open " + path + ": not a regular file";
    auto opened = fs_.Open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), refused);
    auto read = fs_.ReadFile(path, 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), refused);
    auto written = fs_.OpenFile(path, kOpenRead | kOpenWrite, 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), refused);
  }
  // With no reader a FIFO cannot even be opened for writing; the error still names it.
  auto w = fs_.WriteFile(fifo, "1", 0644);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("open " + fifo + ": ")) << w.error().Message();
  // A directory opens; its first read fails.
  auto dir = fs_.Open(dir_);
  ASSERT_TRUE(dir);
  char buf[16];
  // Reading a directory handle fails even though opening it succeeded.
  EXPECT_FALSE((*dir)->Read(buf));
}

// The number of the system call that process `pid` waits in, or -1 (also
// while it runs).
long WaitingIn(pid_t pid) {
  // /proc/<pid>/syscall starts with the system call number while the process is blocked. Any other
  // first word makes the extraction fail.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// A child that waits in open(2) for a reader of `fifo`.
pid_t WaitingWriter(const std::string& fifo) {
  const pid_t writer = ::fork();
  // The child blocks in open until a reader appears. It leaves with _exit so it runs none of the
  // parent's exit handlers or test teardown.
  if (writer == 0) {
    ::open(fifo.c_str(), O_WRONLY);
    ::_exit(0);
  }
  // Polls every 10 ms for up to 1000 rounds, about ten seconds. On timeout it returns anyway, and
  // the caller's assertion reports the failure.
  for (int i = 0; i < 1000 && WaitingIn(writer) != SYS_openat; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return writer;
}

// Opening a device runs its driver. Opening a FIFO is as visible: a writer
// waiting in open(2) goes on, and a reader sees a hang-up once a writer has
// come and gone. Neither end of a FIFO at the path or behind a link there is
// ever opened.
TEST_F(OsFileSystemTest, WhatIsNeitherAFileNorADirectoryIsNeverOpened) {
  const std::string fifo = dir_ + "/fifo";
  const std::string link = dir_ + "/alerts.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);

  const pid_t writer = WaitingWriter(fifo);
  ASSERT_EQ(WaitingIn(writer), SYS_openat) << "the writer does not wait in open";
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    const std::string refused = "open " + path + ": not a regular file";
    EXPECT_EQ(fs_.Open(path).error().Message(), refused);
    EXPECT_EQ(fs_.ReadFile(path, 1024).error().Message(), refused);
    EXPECT_EQ(fs_.OpenFile(path, kOpenRead, 0).error().Message(), refused);
  }
  // A return of 0 from WNOHANG means the writer has not exited, which it would have if any call
  // had opened the read end.
  EXPECT_EQ(::waitpid(writer, nullptr, WNOHANG), 0);
  EXPECT_EQ(WaitingIn(writer), SYS_openat) << "a reader opened the FIFO";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);

  // A nonblocking open of the read end succeeds with no writer present, and O_CLOEXEC keeps the
  // descriptor out of later children.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    const std::string refused = "open " + path + ": not a regular file";
    EXPECT_EQ(fs_.WriteFile(path, "1", 0644).error().Message(), refused);
    EXPECT_EQ(fs_.OpenFile(path, kOpenWrite, 0).error().Message(), refused);
    EXPECT_EQ(fs_.OpenFile(path, kOpenRead | kOpenWrite | kOpenCreate, 0600).error().Message(), refused);
  }
  // With a zero timeout poll returns 0, meaning no hang-up, so no write call opened the FIFO even
  // briefly.
  pollfd hangup{reader, POLLIN, 0};
  EXPECT_EQ(::poll(&hangup, 1, 0), 0) << "a writer opened the FIFO";
  ::close(reader);
}

// Without /proc an existing file cannot be opened safely: it is refused, and
// the error names it. Run in a mount namespace of its own with an empty /proc.
TEST_F(OsFileSystemTest, WithoutProcAnExistingFileIsRefusedNamingIt) {
  // Mounting over /proc needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  const std::string path = dir_ + "/rollback_version";
  ASSERT_TRUE(fs_.WriteFile(path, "1.0-1", 0644));
  int report[2];
  // The child reports its results as text through a pipe, because its gtest assertions would not
  // reach the parent.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string out;
    // A new mount namespace, made recursively private so that the tmpfs mounted over /proc does
    // not propagate back to the parent's mounts.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      out = "cannot hide /proc";
    } else {
      auto read = fs_.ReadFile(path, 1024);
      out = read ? "read " + *read : read.error().Message() + (IsNotExist(read.error()) ? " (does not exist)" : "");
      // Creating a new file with exclusive create does not depend on /proc, so it still succeeds.
      auto created = fs_.OpenFile(dir_ + "/new", kOpenWrite | kOpenCreate | kOpenExclusive, 0644);
      out += created ? "\ncreated" : "\n" + created.error().Message();
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[512];
  // Reads until the child's end closes when it exits.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(out, "open " + path + ": /proc/self/fd is not available\ncreated");
}

TEST_F(OsFileSystemTest, ReadFileStopsAtItsLimit) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(fs_.WriteFile(path, std::string(100, 'x'), 0644));
  EXPECT_EQ(*fs_.ReadFile(path, 100), std::string(100, 'x'));
  // A limit of 99 for 100 bytes fails and names the limit, while a limit equal to the size
  // succeeds. A limit of 0 also fails for this file.
  auto r = fs_.ReadFile(path, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + path + ": larger than 99 bytes");
  EXPECT_FALSE(fs_.ReadFile(path, 0));
}

}  // namespace
}  // namespace platform
