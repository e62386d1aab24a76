// The package store's manifest and the quoting of versions into file names.
//
// The first byte says whether the kept files are made to match the
// manifest; the rest is the manifest, read for the version that is the
// second word of its second line ("1.0-1" when there is none). Invariants: a
// manifest that reads gives at least one file, each named once by a
// printable name without blanks or slashes that does not start with a dot,
// of the version asked for, with a size from 0 to 1 GiB and a SHA-256 of 64
// lower-case hex digits, and writes back to a text that reads the same; the
// version's quoted form is a single file name that is neither "." nor "..",
// holds only letters, digits and . + ~ - %, and unquotes to the version; a
// kept version verifies exactly when its manifest reads and every file it
// lists has the size and SHA-256 listed, and gives those files, the managed
// package's first.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <algorithm>
#include <vector>

#include "check.h"
#include "fakes/fake_fs.h"
#include "fakes/fake_package_manager.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "watcher/handles.h"
#include "watcher/store.h"

namespace {

std::string VersionOf(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return "1.0-1";
  const std::string_view second = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
  const auto fields = platform::Fields(second);
  return fields.size() >= 2 ? std::string(fields[1]) : "1.0-1";
}

// Printable ASCII without blanks or slashes, 1 to 255 bytes.
bool Token(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '/') return false;
  }
  return true;
}

bool PlainName(std::string_view name) { return Token(name) && name[0] != '.'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void CheckQuoted(const std::string& version) {
  const std::string quoted = watcher::quoteVersion(version);
  FUZZ_CHECK(quoted != "." && quoted != ".." && (version.empty() || !quoted.empty()));
  FUZZ_CHECK(quoted.empty() || quoted[0] != '.');
  std::string back;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < quoted.size());
      const int hi = HexValue(quoted[i + 1]), lo = HexValue(quoted[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      back += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
               c == '~' || c == '-');
    back += c;
  }
  FUZZ_CHECK(back == version);
}

void CheckVerified(const std::string& version, const std::string& text,
                   const platform::Result<std::vector<watcher::ManifestEntry>>& entries, bool match) {
  constexpr char kRoot[] = "/var/lib/zavik-pkg-watcher/packages";
  fakes::FakeFileSystem fake;
  fake.AddDirWith("/var/lib", 0755, ::geteuid());
  fake.AddDirWith("/var/lib/zavik-pkg-watcher", 0755, ::geteuid());
  fake.AddDirWith(kRoot, 0700, ::geteuid());
  const std::string dir = std::string(kRoot) + "/" + watcher::quoteVersion(version);
  fake.AddDirWith(dir, 0700, ::geteuid());
  std::vector<watcher::ManifestEntry> listed = entries.value_or(std::vector<watcher::ManifestEntry>());
  // A package file named like the manifest would be the manifest itself.
  for (const watcher::ManifestEntry& e : listed) {
    if (e.file == "manifest") return;
  }
  // Each kept file holds its own name.
  bool all_match = true;
  for (watcher::ManifestEntry& e : listed) {
    fake.AddFile(dir + "/" + e.file, e.file, 0600);
    if (match) {
      e.size = static_cast<int64_t>(e.file.size());
      e.sha256 = platform::Sha256Hex(e.file);
    }
    all_match = all_match && e.size == static_cast<int64_t>(e.file.size()) && e.sha256 == platform::Sha256Hex(e.file);
  }
  fake.AddFile(dir + "/manifest", entries && match ? watcher::formatManifest(version, listed) : text, 0600);
  watcher::fs = &fake;
  fakes::FakePackageManager pm;
  watcher::PackageStore store(kRoot, pm);
  const auto files = store.Verified(version);
  // A version that no directory name (with ".reported" after it) can hold
  // is never kept.
  const bool keepable = Token(version) && watcher::quoteVersion(version).size() + 9 <= 255;
  if (!entries || !all_match || text.size() > watcher::kMaxManifestBytes || !keepable) {
    FUZZ_CHECK(!files.has_value());
    return;
  }
  FUZZ_CHECK(files.has_value());
  FUZZ_CHECK(files->size() == listed.size());
  std::vector<watcher::ManifestEntry> order = listed;
  std::stable_partition(order.begin(), order.end(),
                        [&](const watcher::ManifestEntry& e) { return e.fields.name == pm.GetPackageName(); });
  for (size_t i = 0; i < order.size(); ++i) {
    FUZZ_CHECK((*files)[i].path == dir + "/" + order[i].file);
    FUZZ_CHECK((*files)[i].fields == order[i].fields);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool match = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string version = VersionOf(text);
  CheckQuoted(version);
  const auto entries = watcher::parseManifest(text, version);
  if (entries) {
    FUZZ_CHECK(!entries->empty());
    for (size_t i = 0; i < entries->size(); ++i) {
      const watcher::ManifestEntry& e = (*entries)[i];
      FUZZ_CHECK(PlainName(e.file));
      for (size_t j = 0; j < i; ++j) FUZZ_CHECK((*entries)[j].file != e.file);
      FUZZ_CHECK(e.fields.version == version);
      FUZZ_CHECK(e.size >= 0 && e.size <= watcher::kMaxPackageFileBytes);
      FUZZ_CHECK(e.sha256.size() == 64);
      for (const char c : e.sha256) FUZZ_CHECK(HexValue(c) >= 0);
    }
    const std::string again = watcher::formatManifest(version, *entries);
    const auto reread = watcher::parseManifest(again, version);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->size() == entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
      const watcher::ManifestEntry& a = (*entries)[i];
      const watcher::ManifestEntry& b = (*reread)[i];
      FUZZ_CHECK(a.file == b.file && a.fields == b.fields && a.size == b.size && a.sha256 == b.sha256);
    }
  }
  CheckVerified(version, text, entries, match);
  return 0;
}
