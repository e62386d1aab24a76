// The package store on an in-memory file system, with a package manager
// whose tool "reads" a package file's fields from its content.
#include "watcher/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "fakes/fake_fs.h"
#include "fakes/fake_package_files.h"
#include "fakes/fake_package_manager.h"
#include "platform/sha256.h"
#include "watcher/handles.h"

namespace watcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kRoot[] = "/var/lib/zavik-pkg-watcher/packages";
constexpr char kCache[] = "/var/cache/apt/archives";

using fakes::PackageFileContent;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : fs_guard_(fs, &files_) {
    files_.StrictDirectories();
    files_.AddDirWith("/var/lib", 0755, ::geteuid());
    files_.AddDir(kCache);
    // The repository offers nothing unless a test says so.
    fakes::ServePackageFiles(pm_, files_, {"none"});
  }

  // Both packages of `version` in the tool's cache.
  void Cache(const std::string& version) {
    for (const std::string name : {"corvane-php-zavik", "corvane-php-daemon"}) {
      const std::string path = std::string(kCache) + "/" + name + "_" + version + "_all.deb";
      files_.AddFile(path, PackageFileContent(name, version));
      pm_.cached[name + " " + version].push_back(path);
    }
  }

  // The repository offers `version` alone.
  void Offer(const std::string& version) { fakes::ServePackageFiles(pm_, files_, {version}); }

  std::vector<std::string> Listing(const std::string& dir) {
    auto names = files_.ListDir(dir, 100);
    return names ? *names : std::vector<std::string>{};
  }

  fakes::FakeFileSystem files_;
  fakes::FakePackageManager pm_;
  PackageStore store_{kRoot, pm_};

 private:
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_;
};

TEST_F(StoreTest, KeepsFromTheToolsCacheWithoutDownloading) {
  Cache("1.0-1");
  ASSERT_EQ(store_.Keep("1.0-1"), KeepSource::kCache);
  EXPECT_EQ(pm_.calls.size(), 2u);  // the tool read both copies
  for (const auto& call : pm_.calls)
    EXPECT_THAT(call, HasSubstr("ReadPackageFile " + std::string(kRoot) + "/.staging-"));

  EXPECT_THAT(Listing(kRoot), ElementsAre("1.0-1"));
  EXPECT_THAT(Listing(std::string(kRoot) + "/1.0-1"),
              ElementsAre("corvane-php-daemon_1.0-1_all.deb", "corvane-php-zavik_1.0-1_all.deb", "manifest"));
  const std::string zavik = PackageFileContent("corvane-php-zavik", "1.0-1");
  const std::string daemon = PackageFileContent("corvane-php-daemon", "1.0-1");
  EXPECT_EQ(files_.Content(std::string(kRoot) + "/1.0-1/manifest"),
            "zavik-pkg-watcher package files 1\nversion 1.0-1\n"
            "file corvane-php-zavik_1.0-1_all.deb corvane-php-zavik 1.0-1 all " +
                std::to_string(zavik.size()) + " " + platform::Sha256Hex(zavik) +
                " unsigned\n"
                "file corvane-php-daemon_1.0-1_all.deb corvane-php-daemon 1.0-1 all " +
                std::to_string(daemon.size()) + " " + platform::Sha256Hex(daemon) + " unsigned\n");
  // The version moved into place whole, after everything was on disk.
  const std::vector<std::string> log = files_.Log();
  const auto renamed = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("rename " + std::string(kRoot) + "/.staging-") && !l.ends_with("/.incoming");
  });
  ASSERT_NE(renamed, log.end());
  EXPECT_TRUE(std::any_of(log.begin(), renamed,
                          [](const std::string& l) { return l.starts_with("sync ") && l.ends_with("/manifest"); }));
  EXPECT_EQ(*std::find_if(renamed, log.end(), [](const std::string& l) { return l.starts_with("sync "); }),
            "sync " + std::string(kRoot));
  // Root's alone: the store and the state directory above it.
  EXPECT_EQ(files_.Lstat(kRoot)->mode & 07777, 0700u);
  EXPECT_EQ(files_.Lstat("/var/lib/zavik-pkg-watcher")->mode & 07777, 0700u);
  EXPECT_EQ(files_.Mode(std::string(kRoot) + "/1.0-1/corvane-php-zavik_1.0-1_all.deb"), 0600u);

  // Kept already: nothing is read or run again.
  pm_.calls.clear();
  EXPECT_EQ(store_.Keep("1.0-1"), KeepSource::kStore);
  EXPECT_THAT(pm_.calls, IsEmpty());
}

TEST_F(StoreTest, DownloadsWhatTheCacheLacks) {
  Offer("2.0-1");
  ASSERT_EQ(store_.Keep("2.0-1"), KeepSource::kDownload);
  ASSERT_FALSE(pm_.calls.empty());
  EXPECT_EQ(pm_.calls[0], "DownloadPackageFiles 2.0-1");
  EXPECT_THAT(Listing(std::string(kRoot) + "/2.0-1"),
              ElementsAre("corvane-php-daemon_2.0-1_all.deb", "corvane-php-zavik_2.0-1_all.deb", "manifest"));
  // The download directory went with the run.
  EXPECT_THAT(Listing(kRoot), ElementsAre("2.0-1"));
  auto files = store_.Verified("2.0-1");
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].fields.name, "corvane-php-zavik");  // the managed package first
  EXPECT_EQ((*files)[0].path, std::string(kRoot) + "/2.0-1/corvane-php-zavik_2.0-1_all.deb");
}

// Only what the package tool itself reads from the store's own copy counts:
// a cached file of another version or package, or a link, is passed over.
TEST_F(StoreTest, FilesThatAreNotWhatWasMeantArePassedOver) {
  files_.AddFile(std::string(kCache) + "/corvane-php-zavik_1.0-1_all.deb",
                 PackageFileContent("corvane-php-zavik", "1.0-2"));
  files_.AddFile(std::string(kCache) + "/corvane-php-daemon_1.0-1_all.deb", "no package at all\n");
  files_.AddSymlink(std::string(kCache) + "/corvane-php-daemon_1.0-1_amd64.deb");
  pm_.cached["corvane-php-zavik 1.0-1"] = {std::string(kCache) + "/corvane-php-zavik_1.0-1_all.deb"};
  pm_.cached["corvane-php-daemon 1.0-1"] = {std::string(kCache) + "/corvane-php-daemon_1.0-1_amd64.deb",
                                            std::string(kCache) + "/corvane-php-daemon_1.0-1_all.deb"};
  Offer("1.0-1");
  ASSERT_EQ(store_.Keep("1.0-1"), KeepSource::kDownload);
  auto files = store_.Verified("1.0-1");
  ASSERT_TRUE(files);
  EXPECT_EQ(files_.Content((*files)[0].path), PackageFileContent("corvane-php-zavik", "1.0-1"));
  EXPECT_EQ(files_.Content((*files)[1].path), PackageFileContent("corvane-php-daemon", "1.0-1"));
}

TEST_F(StoreTest, AVersionThatCannotBeFoundLeavesNothing) {
  Cache("1.0-1");
  files_.Remove(std::string(kCache) + "/corvane-php-daemon_1.0-1_all.deb");
  auto kept = store_.Keep("1.0-1");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "failed to download corvane-php-zavik 1.0-1: not offered");

  Offer("1.0-1");
  pm_.onDownload = [](const std::string&, const std::string&) -> platform::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  kept = store_.Keep("1.0-1");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "no package file of corvane-php-daemon at 1.0-1");
  EXPECT_THAT(Listing(kRoot), IsEmpty());
  EXPECT_FALSE(store_.Verified("1.0-1"));
}

// apt names an epoch's colon %3a; the store's own directory quotes it too.
TEST_F(StoreTest, AnEpochIsQuotedInEveryName) {
  Cache("1:3.0-1");
  ASSERT_EQ(store_.Keep("1:3.0-1"), KeepSource::kCache);
  EXPECT_THAT(Listing(kRoot), ElementsAre("1%3a3.0-1"));
  EXPECT_THAT(Listing(std::string(kRoot) + "/1%3a3.0-1"),
              ElementsAre("corvane-php-daemon_1%3a3.0-1_all.deb", "corvane-php-zavik_1%3a3.0-1_all.deb", "manifest"));
  auto files = store_.Verified("1:3.0-1");
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].path, std::string(kRoot) + "/1%3a3.0-1/corvane-php-zavik_1%3a3.0-1_all.deb");
  EXPECT_EQ((*files)[0].fields.version, "1:3.0-1");
}

// A version's directory must fit a file name, quoted and with its suffix.
TEST_F(StoreTest, VersionsThatCannotNameADirectoryAreNotKept) {
  for (const std::string& version :
       {std::string(""), std::string("1.0 1"), std::string(247, '1'), std::string(83, ':')}) {
    SCOPED_TRACE(version.size());
    auto kept = store_.Keep(version);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().Message().starts_with("cannot keep the version \"")) << kept.error().Message();
    EXPECT_FALSE(store_.Holds(version));
  }
  Cache(std::string(200, '1'));
  EXPECT_TRUE(store_.Keep(std::string(200, '1')));
}

TEST_F(StoreTest, QuoteVersion) {
  EXPECT_EQ(quoteVersion("1.0-1"), "1.0-1");
  EXPECT_EQ(quoteVersion("1:2.0~RC1+b1-1"), "1%3a2.0~RC1+b1-1");
  EXPECT_EQ(quoteVersion(".."), "%2e.");
  EXPECT_EQ(quoteVersion("a/b%c_d"), "a%2fb%25c%5fd");
}

// A changed byte is found when the files are about to be installed; the
// error names the file.
TEST_F(StoreTest, VerifiedRecomputesEveryChecksum) {
  Cache("1.0-1");
  ASSERT_TRUE(store_.Keep("1.0-1"));
  const std::string daemon = std::string(kRoot) + "/1.0-1/corvane-php-daemon_1.0-1_all.deb";
  std::string changed = files_.Content(daemon);
  changed[3] ^= 1;
  files_.AddFile(daemon, changed, 0600);
  auto files = store_.Verified("1.0-1");
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().Message(), HasSubstr("kept package file " + daemon +
                                                 " does not match its checksum: " + std::to_string(changed.size()) +
                                                 " bytes with SHA-256 " + platform::Sha256Hex(changed) + ", expected"));
  EXPECT_EQ(store_.Verified("9.9-9").error().Message(), "no kept package files of corvane-php-zavik 9.9-9");
  // A link in place of a kept file is never followed.
  files_.Remove(daemon);
  files_.AddSymlink(daemon);
  EXPECT_THAT(store_.Verified("1.0-1").error().Message(), HasSubstr("kept package file " + daemon + " cannot be read"));
}

TEST_F(StoreTest, AStoreThatCannotTakeTheFilesKeepsNothing) {
  Cache("1.0-1");
  files_.FailUnder("write", std::string(kRoot) + "/", ENOSPC);
  auto kept = store_.Keep("1.0-1");
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().Message(), HasSubstr("no space left on device"));
  EXPECT_THAT(pm_.calls, IsEmpty());  // no download after a store that cannot take a file
  EXPECT_THAT(Listing(kRoot), IsEmpty());
}

TEST_F(StoreTest, UnsafeStoresAreRefused) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeFileSystem&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"store open to others",
       [](fakes::FakeFileSystem& f) {
         f.AddDirWith("/var/lib/zavik-pkg-watcher", 0700, ::geteuid());
         f.AddDirWith(kRoot, 0755, ::geteuid());
       },
       "unsafe package store /var/lib/zavik-pkg-watcher/packages: it must be a directory of this user with mode 0700"},
      {"store of another user",
       [](fakes::FakeFileSystem& f) {
         f.AddDirWith("/var/lib/zavik-pkg-watcher", 0700, ::geteuid());
         f.AddDirWith(kRoot, 0700, ::geteuid() + 1);
       },
       "unsafe package store /var/lib/zavik-pkg-watcher/packages: it must be a directory of this user with mode 0700"},
      {"store is a link",
       [](fakes::FakeFileSystem& f) {
         f.AddDirWith("/var/lib/zavik-pkg-watcher", 0700, ::geteuid());
         f.AddSymlink(kRoot);
       },
       "unsafe package store /var/lib/zavik-pkg-watcher/packages: it must be a directory of this user with mode 0700"},
      {"state directory writable by others",
       [](fakes::FakeFileSystem& f) { f.AddDirWith("/var/lib/zavik-pkg-watcher", 0777, ::geteuid()); },
       "unsafe directory /var/lib/zavik-pkg-watcher: it must be a directory of this user that no other user can "
       "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    files_ = fresh;
    files_.AddDirWith("/var/lib", 0755, ::geteuid());
    c.setup(files_);
    Cache("1.0-1");
    PackageStore store(kRoot, pm_);
    auto kept = store.Keep("1.0-1");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), c.error);
  }
}

TEST_F(StoreTest, PruneKeepsOnlyTheWantedVersions) {
  for (const char* version : {"1.0-1", "2.0-1", "1:3.0-1"}) {
    Cache(version);
    ASSERT_TRUE(store_.Keep(version));
  }
  store_.RememberReported("0.9-1");
  store_.RememberReported("2.0-1");
  files_.AddDir(std::string(kRoot) + "/.staging-7");
  files_.AddFile(std::string(kRoot) + "/.staging-7/.incoming", "x");
  EXPECT_TRUE(store_.Reported("0.9-1"));
  ASSERT_TRUE(store_.Prune({"1:3.0-1", "2.0-1", ""}));
  EXPECT_THAT(Listing(kRoot), ElementsAre("1%3a3.0-1", "2.0-1", "2.0-1.reported"));
  EXPECT_FALSE(store_.Reported("0.9-1"));
  EXPECT_TRUE(store_.Reported("2.0-1"));
  // Nothing to prune where there is no store.
  fakes::FakeFileSystem fresh;
  files_ = fresh;
  EXPECT_TRUE(store_.Prune({"1.0-1"}));
}

// A staging directory left by a killed run goes when the store is next
// opened; a version half-written never counts.
TEST_F(StoreTest, WhatAKilledRunLeftIsRemoved) {
  files_.AddDirWith("/var/lib/zavik-pkg-watcher", 0700, ::geteuid());
  files_.AddDirWith(kRoot, 0700, ::geteuid());
  files_.AddDirWith(std::string(kRoot) + "/.staging-12", 0700, ::geteuid());
  files_.AddFile(std::string(kRoot) + "/.staging-12/corvane-php-zavik_1.0-1_all.deb", "half");
  files_.AddDirWith(std::string(kRoot) + "/.download-13", 0700, ::geteuid());
  // A version directory without its manifest is not kept, and is replaced.
  files_.AddDirWith(std::string(kRoot) + "/1.0-1", 0700, ::geteuid());
  files_.AddFile(std::string(kRoot) + "/1.0-1/corvane-php-zavik_1.0-1_all.deb", "half");
  EXPECT_FALSE(store_.Verified("1.0-1"));
  Cache("1.0-1");
  ASSERT_EQ(store_.Keep("1.0-1"), KeepSource::kCache);
  EXPECT_THAT(Listing(kRoot), ElementsAre("1.0-1"));
  EXPECT_TRUE(store_.Verified("1.0-1"));
}

TEST(ManifestTest, BadManifestsAreRefused) {
  const std::string sha(64, 'a');
  const std::string head = "zavik-pkg-watcher package files 1\nversion 1.0-1\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "manifest: cut short"},
      {head, "manifest: no files"},
      {"other 1\n", "manifest line 1: not a manifest of this program"},
      {"zavik-pkg-watcher package files 1\nversion 2.0-1\n", "manifest line 2: not the version 1.0-1"},
      {head + "file a.deb a 1.0-1 all 1 " + sha + "\n", "manifest line 3: not a file line"},
      {head + "file ../a.deb a 1.0-1 all 1 " + sha + " unsigned\n", "manifest line 3: a name that cannot be a file's"},
      {head + "file .a.deb a 1.0-1 all 1 " + sha + " unsigned\n", "manifest line 3: a name that cannot be a file's"},
      {head + "file a.deb a 1.0-2 all 1 " + sha + " unsigned\n", "manifest line 3: a file of another version"},
      {head + "file a.deb a 1.0-1 all -1 " + sha + " unsigned\n", "manifest line 3: no size"},
      {head + "file a.deb a 1.0-1 all 1 " + std::string(64, 'A') + " unsigned\n", "manifest line 3: no SHA-256"},
      {head + "file a.deb a 1.0-1 all 1 " + sha + " maybe\n", "manifest line 3: no signature mark"},
      {head + "file a.deb a 1.0-1 all 1 " + sha + " unsigned\nfile a.deb b 1.0-1 all 1 " + sha + " unsigned\n",
       "manifest line 4: a file named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseManifest(c.text, "1.0-1");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
  const std::vector<ManifestEntry> entries = {{"a_1%3a1.0-1_all.deb", {"a", "1:1.0-1", "all", true}, 12, sha}};
  auto back = parseManifest(formatManifest("1:1.0-1", entries), "1:1.0-1");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].file, entries[0].file);
  EXPECT_EQ((*back)[0].fields, entries[0].fields);
  EXPECT_EQ((*back)[0].size, 12);
  EXPECT_EQ((*back)[0].sha256, sha);
}

}  // namespace
}  // namespace watcher
