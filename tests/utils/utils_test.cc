/*
 * Tests readOsRelease, InitOsRelease and the lowercasing accessors against a fake file system.
 * readOsRelease parses /etc/os-release as KEY=value lines. Only when that file cannot be opened
 * does it fall back to /etc/system-release, deriving ID from its first word and VERSION_ID from
 * the digits after "release". InitOsRelease stores the result in the global osRelease map, which
 * OsName and OsVersion read. The fixture saves that map and restores it after each test.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"

namespace utils {
namespace {

using Release = std::map<std::string, std::string>;

class OsReleaseTest : public ::testing::Test {
 protected:
  void TearDown() override { osRelease = saved_; }

  fakes::FakeFileSystem fs_;
  // fs_ is declared before guard_, so it is built first and its address is valid when guard_
  // points the global fs at it.
  fakes::ScopedHandle<platform::FileSystem*> guard_{fs, &fs_};
  // Captured when the fixture is built, so TearDown can restore whatever map a test overwrote.
  Release saved_ = osRelease;
};

// An absent optional means that file does not exist in the fake; expected is the whole map
// readOsRelease must return.
struct Case {
  std::string name;
  std::optional<std::string> os_release;
  std::optional<std::string> system_release;
  Release expected;
};

TEST_F(OsReleaseTest, ReadsTheReleaseFiles) {
  // The value is 70,000 x's, so this line is 70,002 bytes long.
  const std::string too_long = "X=" + std::string(70000, 'x');
  const std::vector<Case> cases = {
      {"os-release as shipped",
       "NAME=\"Rocky Linux\"\nVERSION=\"8.6 (Green Obsidian)\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"
       "VERSION_ID=\"8.6\"\n",
       std::nullopt,
       {{"NAME", "Rocky Linux"},
        {"VERSION", "8.6 (Green Obsidian)"},
        {"ID", "rocky"},
        {"ID_LIKE", "rhel centos fedora"},
        {"VERSION_ID", "8.6"}}},
      {"double quotes go from both ends, however many",
       "ID=\"\"centos\"\"\nA=\"a\"b\"\nB=\"\"\"\"\nC=x\"\n",
       std::nullopt,
       {{"ID", "centos"}, {"A", "a\"b"}, {"B", ""}, {"C", "x"}}},
      {"single quotes, blanks after '=' and backslashes stay",
       "ID='rocky'\nA= spaced\nB=back\\slash\n",
       std::nullopt,
       {{"ID", "'rocky'"}, {"A", " spaced"}, {"B", "back\\slash"}}},
      {"blanks around '=' belong to key and value", "ID = debian \n", std::nullopt, {{"ID ", " debian"}}},
      {"the line is trimmed first", "  \tID=CentOS \t\n", std::nullopt, {{"ID", "CentOS"}}},
      {"the later line wins", "ID=first\nID=second\n", std::nullopt, {{"ID", "second"}}},
      {"only the first '=' splits", "OPTS=a=b=c\n=empty key\n", std::nullopt, {{"OPTS", "a=b=c"}, {"", "empty key"}}},
      {"lines without '=' are skipped", "# comment\n\nID=centos\njunk\n", std::nullopt, {{"ID", "centos"}}},
      {"CRLF line ends", "ID=centos\r\nVERSION_ID=\"7\"\r\n", std::nullopt, {{"ID", "centos"}, {"VERSION_ID", "7"}}},
      {"last line without line end", "ID=almalinux", std::nullopt, {{"ID", "almalinux"}}},
      {"a line too long ends the reading, earlier keys stay",
       "ID=rocky\n" + too_long + "\nVERSION_ID=8\n",
       std::nullopt,
       {{"ID", "rocky"}}},
      {"os-release without ID: system-release is not read",
       "NAME=Something\n",
       "CentOS Linux release 7.9.2009 (Core)\n",
       {{"NAME", "Something"}}},
      {"empty os-release", "", "CentOS Linux release 7.9.2009 (Core)\n", {}},
      {"system-release: centos 7",
       std::nullopt,
       "CentOS Linux release 7.9.2009 (Core)\n",
       {{"ID", "centos"}, {"VERSION_ID", "7"}}},
      {"system-release: rocky 8",
       std::nullopt,
       "Rocky Linux release 8.6 (Green Obsidian)",
       {{"ID", "rocky"}, {"VERSION_ID", "8"}}},
      {"system-release: first word only",
       std::nullopt,
       "Red Hat Enterprise Linux release 8.6 (Ootpa)\n",
       {{"ID", "red"}, {"VERSION_ID", "8"}}},
      {"system-release: leading white space, no blank before digits",
       std::nullopt,
       " \t Fedora release38\n",
       {{"ID", "fedora"}, {"VERSION_ID", "38"}}},
      {"system-release: white space after release may span lines",
       std::nullopt,
       "Odd release\n 9\n",
       {{"ID", "odd"}, {"VERSION_ID", "9"}}},
      // A vertical tab is white space too, as everywhere else in this program.
      {"system-release: a vertical tab ends the first word and may precede the digits",
       std::nullopt,
       "CentOS\vLinux release\v7.9.2009 (Core)\n",
       {{"ID", "centos"}, {"VERSION_ID", "7"}}},
      {"system-release: release must be on the first word's line", std::nullopt, "CentOS\nrelease 7\n", {}},
      {"system-release: no digits after release", std::nullopt, "Debian GNU/Linux release bookworm\n", {}},
      // The pattern is ASCII; any byte, valid UTF-8 or not, is a character.
      {"system-release: a byte that is not UTF-8",
       std::nullopt,
       "Rocky\xff Linux release 8.6\n",
       {{"ID", "rocky\xff"}, {"VERSION_ID", "8"}}},
      {"system-release: larger than 4 KiB", std::nullopt, "Rocky Linux release 8.6\n" + std::string(4096, ' '), {}},
      {"neither file", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a fresh fake clears the files and calls of the previous case, while guard_ still
    // points fs at the same object.
    fs_ = fakes::FakeFileSystem();
    if (c.os_release) fs_.AddFile("/etc/os-release", *c.os_release);
    if (c.system_release) fs_.AddFile("/etc/system-release", *c.system_release);
    EXPECT_EQ(readOsRelease(), c.expected);
    // Whenever os-release exists, even when it is empty or has no ID, system-release must not be
    // read at all.
    if (c.os_release) {
      EXPECT_FALSE(fs_.Did("read", "/etc/system-release"));
    }
  }
}

// Opening succeeds but reading fails with EIO: the result is empty and there is no fallback,
// unlike the open failure in the next test.
TEST_F(OsReleaseTest, OsReleaseThatOpensButCannotBeReadGivesNothing) {
  fs_.AddFile("/etc/os-release", "ID=rocky\n");
  fs_.FailOn("read", "/etc/os-release", EIO);
  fs_.AddFile("/etc/system-release", "CentOS Linux release 7.9.2009 (Core)\n");
  EXPECT_EQ(readOsRelease(), Release{});
  EXPECT_FALSE(fs_.Did("read", "/etc/system-release"));
}

// An open failure with EACCES counts like a missing file, so ID and the major version come from
// system-release: "9.1" gives "9".
TEST_F(OsReleaseTest, OsReleaseThatCannotBeOpenedFallsBack) {
  fs_.AddFile("/etc/os-release", "ID=debian\n");
  fs_.FailOn("open", "/etc/os-release", EACCES);
  fs_.AddFile("/etc/system-release", "Rocky Linux release 9.1 (Blue Onyx)\n");
  EXPECT_EQ(readOsRelease(), (Release{{"ID", "rocky"}, {"VERSION_ID", "9"}}));
}

// InitOsRelease stores the map as parsed, case intact, while the accessors lowercase ID and
// VERSION_ID. With only "ID " (trailing blank) and no VERSION_ID, both return empty strings and
// add no keys. A second InitOsRelease with no files leaves the map empty.
TEST_F(OsReleaseTest, InitFillsTheMapAndAccessorsLowerCase) {
  fs_.AddFile("/etc/os-release", "ID=\"CentOS\"\nVERSION_ID=\"7.9B\"\n");
  InitOsRelease();
  EXPECT_EQ(osRelease, (Release{{"ID", "CentOS"}, {"VERSION_ID", "7.9B"}}));
  EXPECT_EQ(OsName(), "centos");
  EXPECT_EQ(OsVersion(), "7.9b");

  osRelease = {{"ID ", "rocky"}, {"NAME", "x"}};
  EXPECT_EQ(OsName(), "");
  EXPECT_EQ(OsVersion(), "");
  EXPECT_EQ(osRelease.size(), 2u) << "the accessors must not add keys";

  fs_ = fakes::FakeFileSystem();
  InitOsRelease();
  EXPECT_TRUE(osRelease.empty());
  EXPECT_EQ(OsName(), "");
}

}  // namespace
}  // namespace utils
