#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/temp_dir.h"

namespace platform {
namespace {

class OsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }
  fakes::TempDir temp_{"fs_test"};
  std::string dir_;
  FileSystem& fs_ = OsFileSystem();
};

TEST_F(OsFileSystemTest, ErrorsNameOpPathAndReason) {
  auto r = fs_.ReadFile(dir_ + "/missing", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));

  auto d = fs_.ReadFile(dir_, 1024);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(IsNotExist(d.error()));

  auto s = fs_.Stat(dir_ + "/missing/x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotExist(s.error()));
  EXPECT_EQ(fs_.Remove(dir_ + "/missing").error().Message(), "remove " + dir_ + "/missing: no such file or directory");
}

TEST_F(OsFileSystemTest, WriteFileCreatesWithModeAndTruncates) {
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
  ASSERT_TRUE(fs_.ReplaceFile(path, "2.0-1"));
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "2.0-1");
  EXPECT_EQ(fs_.Stat(path)->mode & 0777, 0600u);

  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink("state", link.c_str()), 0);
  ASSERT_TRUE(fs_.ReplaceFile(link, "3.0-1"));
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "3.0-1");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(fs_.ReplaceFile(dir_ + "/new", "x"));
  ::umask(old_mask);
  EXPECT_EQ(fs_.Stat(dir_ + "/new")->mode & 0777, 0640u);

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3);
}

TEST_F(OsFileSystemTest, ReplaceFileInMissingDirectoryNamesThePath) {
  auto r = fs_.ReplaceFile(dir_ + "/nodir/rollback_version", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/nodir/rollback_version: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST_F(OsFileSystemTest, OpenFileExclusiveAndLock) {
  const std::string path = dir_ + "/pid";
  auto f = fs_.OpenFile(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("123"));
  ASSERT_TRUE((*f)->Lock());
  auto again = fs_.OpenFile(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Cause().Errno(), EEXIST);
  EXPECT_EQ((*fs_.Stat(path)).inode, (*(*f)->Stat()).inode);
  ASSERT_TRUE((*f)->Truncate(1));
  EXPECT_EQ(*fs_.ReadFile(path, 1024), "1");
}

// A FIFO would hold a plain open up until someone opens its other end; a
// device such as /dev/zero never ends. Neither is taken for a file.
TEST_F(OsFileSystemTest, WhatIsNeitherAFileNorADirectoryIsRefusedAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
  EXPECT_FALSE((*dir)->Read(buf));
}

TEST_F(OsFileSystemTest, ReadFileStopsAtItsLimit) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(fs_.WriteFile(path, std::string(100, 'x'), 0644));
  EXPECT_EQ(*fs_.ReadFile(path, 100), std::string(100, 'x'));
  auto r = fs_.ReadFile(path, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + path + ": larger than 99 bytes");
  EXPECT_FALSE(fs_.ReadFile(path, 0));
}

// The directory operations never follow a symbolic link at the path itself:
// someone else's link must not lead the program into another directory.
TEST_F(OsFileSystemTest, DirectoryOperationsAndLinks) {
  const mode_t old_mask = ::umask(022);
  const std::string store = dir_ + "/store";
  ASSERT_TRUE(fs_.MakeDir(store, 0700));
  auto again = fs_.MakeDir(store, 0700);
  ::umask(old_mask);
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasErrno(again.error(), EEXIST));
  auto info = fs_.Lstat(store);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_dir);
  EXPECT_EQ(info->mode & 07777, 0700u);
  EXPECT_EQ(info->uid, ::geteuid());

  ASSERT_TRUE(fs_.WriteFile(store + "/b", "2", 0600));
  ASSERT_TRUE(fs_.WriteFile(store + "/a", "1", 0600));
  ASSERT_TRUE(fs_.MakeDir(store + "/c", 0700));
  EXPECT_EQ(*fs_.ReadDir(store, 3), (std::vector<std::string>{"a", "b", "c"}));
  auto over = fs_.ReadDir(store, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "readdir " + store + ": more than 2 entries");
  EXPECT_TRUE(IsNotExist(fs_.ReadDir(dir_ + "/missing", 10).error()));

  // A directory moves whole, and both are flushed.
  ASSERT_TRUE(fs_.Rename(store + "/c", store + "/d"));
  ASSERT_TRUE(fs_.Rename(store + "/a", store + "/d/a"));
  EXPECT_EQ(*fs_.ReadDir(store, 10), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(*fs_.ReadFile(store + "/d/a", 10), "1");
  EXPECT_TRUE(fs_.Sync(store + "/d/a"));
  EXPECT_TRUE(fs_.Sync(store + "/d"));
  auto lost = fs_.Rename(store + "/missing", store + "/e");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "rename " + store + "/missing: no such file or directory");

  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(store.c_str(), link.c_str()), 0);
  auto linked = fs_.Lstat(link);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(S_ISLNK(linked->mode));
  EXPECT_FALSE(linked->is_dir);
  EXPECT_TRUE(fs_.Stat(link)->is_dir);
  auto through = fs_.ReadDir(link, 10);
  ASSERT_FALSE(through);  // ENOTDIR: O_DIRECTORY sees the link itself
  EXPECT_TRUE(through.error().Message().starts_with("open " + link + ": ")) << through.error().Message();
  EXPECT_TRUE(HasErrno(fs_.Sync(link).error(), ELOOP));
  EXPECT_TRUE(HasErrno(fs_.MakeDir(link, 0700).error(), EEXIST));
}

}  // namespace
}  // namespace platform
