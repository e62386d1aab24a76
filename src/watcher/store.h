// The store of package files: for each kept version, the files of the
// managed package and of each dependency package at that version, so that a
// rollback never depends on a repository that still offers the version.
//
//   <root>/                      root, 0700
//     <version>/                 one kept version (its text, %xx-quoted)
//       manifest                 name, version, architecture, size and
//                                SHA-256 of each file, written last
//       <package file>...        named by the package tool's convention
//     <version>.reported         the version could not be kept, and a run
//                                said so
//     .staging-<n>/              a version being kept, renamed whole into
//                                place once complete
//     .download-<n>/             where yum downloads
//
// A version counts as kept only once its directory is in place, which
// happens in one rename after the manifest is on disk. What a killed run
// leaves (.staging-*, .download-*) goes the next time the store is opened.
// Everything is opened without following symbolic links; only regular files
// of at most kMaxPackageFileBytes are taken.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "packagemanager/packagemanager.h"
#include "platform/errors.h"

namespace watcher {

// The program's own state under /var/lib, which the packages create.
inline constexpr char kStateDir[] = "/var/lib/zavik-pkg-watcher";
inline constexpr char kPackageStore[] = "/var/lib/zavik-pkg-watcher/packages";

// Largest package file taken into the store.
inline constexpr int64_t kMaxPackageFileBytes = int64_t{1} << 30;
// Largest manifest read.
inline constexpr size_t kMaxManifestBytes = 64 * 1024;
// The most entries read from a directory of the store.
inline constexpr size_t kMaxStoreEntries = 10'000;

// Where a kept version came from.
enum class KeepSource { kStore, kCache, kDownload };

class PackageStore {
 public:
  // The store at `root`, whose parent directory belongs to root too; `pm`
  // reads, names, finds and downloads the package files.
  PackageStore(std::string root, packagemanager::PackageManager& pm);

  // Keeps `version` of the managed package and its dependency packages
  // unless it is kept already: from the package tool's cache, else
  // downloaded by the package tool. A file counts only when the package
  // tool, reading the store's own copy, finds the name and version meant.
  // Errors: the store cannot be used, no file of a package was found, the
  // download failed.
  platform::Result<KeepSource> Keep(const std::string& version);

  // Whether a directory of `version` is in place: its files were kept,
  // whether or not they are still whole.
  bool Holds(const std::string& version);

  // The kept files of `version`, the managed package's first, each one's
  // checksum recomputed now. Errors: the version is not kept ("no kept
  // package files of %s %s"), or a file does not match its manifest ("kept
  // package file %s does not match its checksum: ...", naming it).
  platform::Result<std::vector<packagemanager::PackageFile>> Verified(const std::string& version);

  // Whether a run said already that `version` cannot be kept; Remember...
  // records that it did (best effort: a store that cannot be written
  // remembers nothing).
  bool Reported(const std::string& version);
  void RememberReported(const std::string& version);

  // Removes every version but those in `wanted`, and what killed runs left.
  platform::Status Prune(const std::set<std::string>& wanted);

  // The directory that holds `version` once kept.
  std::string VersionDir(const std::string& version) const;

 private:
  struct Found {
    packagemanager::PackageFile file;
    int64_t size = 0;
    std::string sha256;
  };

  platform::Status open();
  bool complete(const std::string& version);
  platform::Status keepInto(const std::string& staging, const std::string& version,
                            const std::vector<std::string>& candidates, std::vector<std::string>& missing,
                            std::vector<Found>& found);
  platform::Status commit(const std::string& staging, const std::string& version, const std::vector<Found>& found);

  const std::string root_;
  packagemanager::PackageManager& pm_;
  bool opened_ = false;
};

// A version's text as a single file name: letters, digits and . + ~ -
// stay (a leading dot does not), everything else becomes %xx.
std::string quoteVersion(const std::string& version);

// One kept file of a manifest.
struct ManifestEntry {
  std::string file;  // the name inside the version's directory
  packagemanager::PackageFileFields fields;
  int64_t size = 0;
  std::string sha256;
};

// The manifest's text and its reading. An error names what is wrong.
std::string formatManifest(const std::string& version, const std::vector<ManifestEntry>& entries);
platform::Result<std::vector<ManifestEntry>> parseManifest(std::string_view text, const std::string& version);

}  // namespace watcher
