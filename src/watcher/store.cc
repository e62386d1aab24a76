/*
 * Keeps the package files of chosen versions on disk so that a rollback can reinstall them without
 * a repository. Keep opens the store, fills a fresh staging directory first from the package
 * tool's cache and then from a download, and commits it with one rename once the manifest is
 * written and synced. Verified re-reads a kept version and checks each file against the manifest's
 * size and SHA-256. Prune removes all but the wanted versions, and the .reported marker files
 * remember which versions a run has already failed to keep.
 */
#include "watcher/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "platform/fs.h"
#include "platform/random.h"
#include "platform/reader.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "watcher/handles.h"

namespace watcher {

namespace {

constexpr char kManifest[] = "manifest";
constexpr char kManifestHeader[] = "zavik-pkg-watcher package files 1";
constexpr char kReportedSuffix[] = ".reported";
constexpr char kStagingPrefix[] = ".staging-";
constexpr char kDownloadPrefix[] = ".download-";
constexpr size_t kCopyBlock = 256 * 1024;

// A name, version or architecture that can stand in a file name and in a
// manifest line: printable ASCII without blanks or slashes.
bool plainToken(std::string_view text) {
  // A limit of 255 bytes keeps a token within one file name; an empty token is refused, so a
  // manifest field is never blank.
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '/'; });
}

// A leading dot is refused, so a package file can never take the name of .incoming or of a
// .staging-/.download- directory.
bool plainFileName(std::string_view name) { return plainToken(name) && name[0] != '.'; }

// A version whose directory name, with the longest suffix the store gives
// it, fits a file name.
bool keepable(const std::string& version) {
  // The quoted form can grow to three bytes per input byte. ".reported" adds 9 (sizeof counts the
  // NUL), so the quoted version may be at most 246 bytes.
  return plainToken(version) && quoteVersion(version).size() + sizeof ".reported" - 1 <= 255;
}

// "/var/lib/x/packages" gives "/var/lib/x". A path whose only slash is the first, or that has
// none, gives "/".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// When there is no slash, rfind gives npos, npos + 1 wraps to 0, and the whole path is returned.
std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A directory of this user. `closed`: no other user may even look into it
// (the store itself); otherwise no other user may write to it (its parent,
// which other state shares).
platform::Status checkOwnDir(const std::string& path, bool closed) {
  // Lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR test instead
  // of being trusted.
  auto info = fs->Lstat(path);
  if (!info) return std::unexpected(info.error());
  const bool dir = S_ISDIR(info->mode);
  // 077 rejects any group or other permission bit; 022 rejects only the group and other write
  // bits.
  if (!dir || info->uid != ::geteuid() || (info->mode & (closed ? 077 : 022)) != 0) {
    return std::unexpected(platform::Errorf(
        closed ? "unsafe package store %s: it must be a directory of this user with mode 0700"
               : "unsafe directory %s: it must be a directory of this user that no other user can write",
        {path}));
  }
  return {};
}

platform::Status ensureDir(const std::string& path, bool closed) {
  // An existing path is accepted here; checkOwnDir then decides whether it is usable.
  if (auto made = fs->MakeDir(path, 0700); !made && !platform::HasErrno(made.error(), EEXIST)) return made;
  return checkOwnDir(path, closed);
}

// Removes `path`: a file, a link (not followed), or a directory with what
// is in it, two levels deep at most.
platform::Status removeTree(const std::string& path, int depth = 2) {
  auto info = fs->Lstat(path);
  // A path that is already gone counts as removed, so the clean-up callers may run it twice.
  if (!info) return platform::IsNotExist(info.error()) ? platform::Status() : std::unexpected(info.error());
  // At depth 0 a directory is not listed, so Remove is handed it as it stands.
  if (S_ISDIR(info->mode) && depth > 0) {
    auto names = fs->ListDir(path, kMaxStoreEntries);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (auto removed = removeTree(path + "/" + name, depth - 1); !removed) return removed;
    }
  }
  return fs->Remove(path);
}

// Opens a regular file of at most kMaxPackageFileBytes without following a
// link at the path.
platform::Result<std::unique_ptr<platform::File>> openKept(const std::string& path) {
  // The open does not follow a link, and the type and size checks use the opened file itself, so
  // the path cannot be swapped between the check and the read.
  auto file = fs->OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow, 0);
  if (!file) return file;
  auto info = (*file)->Stat();
  if (!info) return std::unexpected(info.error());
  if (!S_ISREG(info->mode)) return std::unexpected(platform::Errorf("open %s: not a regular file", {path}));
  if (info->size > kMaxPackageFileBytes) {
    return std::unexpected(platform::Errorf("open %s: larger than %d bytes", {path, kMaxPackageFileBytes}));
  }
  return file;
}

struct Digest {
  int64_t size = 0;
  std::string sha256;
};

// Reads `from` whole, hashing it, and writes it to `to` when one is given.
// A failure to write is marked, so that the caller can tell a store that
// cannot take the file from a file that cannot be read.
platform::Result<Digest> readHashing(const std::string& from, platform::File* to, bool& writeFailed) {
  // The output is untouched when opening fails; only a failed Write sets writeFailed, so a read
  // error leaves it false.
  auto in = openKept(from);
  if (!in) return std::unexpected(in.error());
  platform::Sha256 sha;
  Digest digest;
  std::string buffer(kCopyBlock, '\0');
  for (;;) {
    auto n = (*in)->Read(std::span<char>(buffer));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.size += static_cast<int64_t>(*n);
    // The running total is checked before hashing, so a file that grew since openKept is refused
    // once it passes the limit.
    if (digest.size > kMaxPackageFileBytes) {
      return std::unexpected(platform::Errorf("read %s: larger than %d bytes", {from, kMaxPackageFileBytes}));
    }
    const std::string_view piece(buffer.data(), *n);
    sha.Update(piece);
    if (to != nullptr) {
      if (auto w = to->Write(piece); !w) {
        writeFailed = true;
        return std::unexpected(w.error());
      }
    }
  }
  digest.sha256 = platform::HexDigest(sha.Final());
  return digest;
}

platform::Result<std::string> readNoFollow(const std::string& path, size_t limit) {
  auto file = fs->OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow, 0);
  if (!file) return std::unexpected(file.error());
  std::string data;
  char buffer[8192];
  for (;;) {
    auto n = (*file)->Read(std::span<char>(buffer, sizeof buffer));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    data.append(buffer, *n);
    // The check follows the append, so a file up to one buffer over the limit is read before it is
    // refused; any result returned is at most `limit` bytes.
    if (data.size() > limit) return std::unexpected(platform::Errorf("read %s: larger than %d bytes", {path, limit}));
  }
}

// Callers create the directory with MakeDir, which fails on an existing name, so a repeated number
// makes Keep fail rather than share a directory.
std::string randomSuffix() { return std::to_string(platform::RandomNumber()); }

}  // namespace

// "1.2:3" gives "1.2%3a3", and ".5" gives "%2e5", so a quoted version never starts with a dot and
// never collides with the store's hidden entries.
std::string quoteVersion(const std::string& version) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < version.size(); ++i) {
    const auto c = static_cast<unsigned char>(version[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '~' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// The header, "version V", then one line per entry, such as "file a.pkg a 1.0 x86_64 1234 <64 hex
// digits> signed"; parseManifest reads back exactly these eight fields.
std::string formatManifest(const std::string& version, const std::vector<ManifestEntry>& entries) {
  std::string text = std::string(kManifestHeader) + "\nversion " + version + "\n";
  for (const auto& e : entries) {
    text +=
        platform::Sprintf("file %s %s %s %s %d %s %s\n", {e.file, e.fields.name, e.fields.version, e.fields.arch,
                                                          e.size, e.sha256, e.fields.isSigned ? "signed" : "unsigned"});
  }
  return text;
}

platform::Result<std::vector<ManifestEntry>> parseManifest(std::string_view text, const std::string& version) {
  platform::Scanner lines(text);
  std::vector<ManifestEntry> entries;
  int number = 0;
  auto bad = [&](std::string_view what) {
    return std::unexpected(platform::Errorf("manifest line %d: %s", {number, what}));
  };
  while (lines.Scan()) {
    ++number;
    const std::string_view line = lines.Token();
    if (number == 1) {
      if (line != kManifestHeader) return bad("not a manifest of this program");
      continue;
    }
    const auto f = platform::Fields(line);
    if (number == 2) {
      if (f.size() != 2 || f[0] != "version" || f[1] != version) return bad("not the version " + version);
      continue;
    }
    if (f.size() != 8 || f[0] != "file") return bad("not a file line");
    ManifestEntry e{
        std::string(f[1]), {std::string(f[2]), std::string(f[3]), std::string(f[4]), f[7] == "signed"}, 0, ""};
    if (!plainFileName(e.file) || !plainToken(e.fields.name) || !plainToken(e.fields.version) ||
        !plainToken(e.fields.arch)) {
      return bad("a name that cannot be a file's");
    }
    if (e.fields.version != version) return bad("a file of another version");
    const auto size = platform::TryParseInt64(f[5]);
    // The size must fit the same limit that keeping enforces, so a manifest cannot claim a file
    // the store would never have taken.
    if (!size || *size < 0 || *size > kMaxPackageFileBytes) return bad("no size");
    e.size = *size;
    e.sha256 = std::string(f[6]);
    // Only lowercase hex is accepted, matching what HexDigest writes.
    if (e.sha256.size() != 64 || !std::all_of(e.sha256.begin(), e.sha256.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      return bad("no SHA-256");
    }
    if (f[7] != "signed" && f[7] != "unsigned") return bad("no signature mark");
    for (const auto& other : entries) {
      if (other.file == e.file) return bad("a file named twice");
    }
    entries.push_back(std::move(e));
  }
  if (lines.Err()) return std::unexpected(lines.Err());
  // Empty text leaves number at 0, and a lone header leaves it at 1; both are "cut short". Header
  // and version without files end on "no files".
  if (number < 2) return std::unexpected(platform::Errorf("manifest: cut short"));
  if (entries.empty()) return std::unexpected(platform::Errorf("manifest: no files"));
  return entries;
}

PackageStore::PackageStore(std::string root, packagemanager::PackageManager& pm) : root_(std::move(root)), pm_(pm) {}

std::string PackageStore::VersionDir(const std::string& version) const { return root_ + "/" + quoteVersion(version); }

platform::Status PackageStore::open() {
  // opened_ is set only after a full success, so a failed open is tried again on the next call.
  if (opened_) return {};
  if (auto parent = ensureDir(parentOf(root_), false); !parent) return parent;
  if (auto store = ensureDir(root_, true); !store) return store;
  auto names = fs->ListDir(root_, kMaxStoreEntries);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!name.starts_with(kStagingPrefix) && !name.starts_with(kDownloadPrefix)) continue;
    // The names must come from killed runs, since this run has created no staging or download
    // directory yet.
    if (auto removed = removeTree(root_ + "/" + name); !removed) return removed;
  }
  opened_ = true;
  return {};
}

bool PackageStore::complete(const std::string& version) {
  const std::string dir = VersionDir(version);
  auto info = fs->Lstat(dir);
  if (!info || !S_ISDIR(info->mode)) return false;
  // Only the presence, type and size of each file are checked, which stays cheap on every Keep.
  // Checksums are recomputed only by Verified.
  auto text = readNoFollow(dir + "/" + kManifest, kMaxManifestBytes);
  if (!text) return false;
  auto entries = parseManifest(*text, version);
  if (!entries) return false;
  for (const auto& e : *entries) {
    auto file = fs->Lstat(dir + "/" + e.file);
    if (!file || !S_ISREG(file->mode) || file->size != e.size) return false;
  }
  return true;
}

platform::Result<KeepSource> PackageStore::Keep(const std::string& version) {
  if (!keepable(version)) return std::unexpected(platform::Errorf("cannot keep the version %q", {version}));
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  if (complete(version)) return KeepSource::kStore;

  // The managed package and each dependency start out missing, and keepInto removes a name once a
  // matching file is kept.
  std::vector<std::string> missing = {pm_.GetPackageName()};
  for (const auto& dep : pm_.GetDependencyNames()) missing.push_back(dep);
  const std::string staging = root_ + "/" + kStagingPrefix + randomSuffix();
  if (auto made = fs->MakeDir(staging, 0700); !made) return std::unexpected(made.error());
  auto fail = [&](const platform::Error& err) -> platform::Result<KeepSource> {
    (void)removeTree(staging);
    return std::unexpected(err);
  };

  std::vector<Found> found;
  std::vector<std::string> cached;
  for (const auto& name : missing) {
    // The cache is tried first for every package, and a download happens only for what it did not
    // supply.
    for (auto& path : pm_.CachedPackageFiles(name, version)) cached.push_back(std::move(path));
  }
  if (auto kept = keepInto(staging, version, cached, missing, found); !kept) return fail(kept.error());
  KeepSource source = KeepSource::kCache;
  if (!missing.empty()) {
    const std::string download = root_ + "/" + kDownloadPrefix + randomSuffix();
    if (auto made = fs->MakeDir(download, 0700); !made) return fail(made.error());
    auto downloaded = pm_.DownloadPackageFiles(version, download);
    platform::Status kept;
    if (downloaded) kept = keepInto(staging, version, *downloaded, missing, found);
    (void)removeTree(download);
    if (!downloaded) return fail(downloaded.error());
    if (!kept) return fail(kept.error());
    source = KeepSource::kDownload;
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    return fail(platform::Errorf("no package file of %s at %s", {names, version}));
  }
  if (auto committed = commit(staging, version, found); !committed) return fail(committed.error());
  (void)fs->Remove(VersionDir(version) + kReportedSuffix);
  return source;
}

// Copies each candidate into the staging directory, has the package tool
// read the copy, and keeps it under the tool's name for it when it is a
// package still missing, at `version`. A candidate that cannot be read or is
// something else is passed over; a staging directory that cannot take a
// file ends the keeping.
platform::Status PackageStore::keepInto(const std::string& staging, const std::string& version,
                                        const std::vector<std::string>& candidates, std::vector<std::string>& missing,
                                        std::vector<Found>& found) {
  // .incoming is removed or renamed on every pass, so the exclusive create succeeds on the next
  // one. Its name, starting with a dot, cannot clash with a kept file.
  const std::string incoming = staging + "/.incoming";
  for (const auto& candidate : candidates) {
    // When all packages are found, the remaining candidates are not even read.
    if (missing.empty()) break;
    auto out = fs->OpenFile(
        incoming, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive | platform::kOpenNoFollow,
        0600);
    if (!out) return std::unexpected(out.error());
    bool writeFailed = false;
    auto digest = readHashing(candidate, out->get(), writeFailed);
    if (digest) {
      if (auto closed = (*out)->Close(); !closed) {
        writeFailed = true;
        digest = std::unexpected(closed.error());
      }
    }
    // The copy is closed before the package tool reads it. A failed Close counts as a failed
    // write, because the copy may be incomplete.
    out->reset();
    if (!digest) {
      (void)fs->Remove(incoming);
      if (writeFailed) return std::unexpected(digest.error());
      continue;
    }
    auto fields = pm_.ReadPackageFile(incoming);
    auto wanted = fields ? std::find(missing.begin(), missing.end(), fields->name) : missing.end();
    const std::string name = fields ? pm_.PackageFileName(*fields) : "";
    // The tool's reading of the store's own copy decides. A file not wanted, of another version,
    // or with a name unfit for the store is dropped. A dropped file never ends the keeping.
    if (wanted == missing.end() || fields->version != version || !plainToken(fields->arch) || !plainFileName(name)) {
      (void)fs->Remove(incoming);
      continue;
    }
    const std::string kept = staging + "/" + name;
    if (auto moved = fs->Rename(incoming, kept); !moved) return moved;
    found.push_back({{kept, *fields}, digest->size, digest->sha256});
    // The name leaves missing, so a second file of the same package is passed over.
    missing.erase(wanted);
  }
  return {};
}

// Writes the manifest, flushes everything and moves the staging directory
// into place in one rename: from then on the version counts as kept.
platform::Status PackageStore::commit(const std::string& staging, const std::string& version,
                                      const std::vector<Found>& found) {
  std::vector<ManifestEntry> entries;
  for (const auto& f : found) entries.push_back({baseOf(f.file.path), f.file.fields, f.size, f.sha256});
  const std::string manifest = staging + "/" + kManifest;
  // The manifest is written after every file is in staging, and the files, the manifest and the
  // directory are synced before the rename, so the directory can only appear after all of its
  // contents are on disk.
  if (auto written = fs->WriteFile(manifest, formatManifest(version, entries), 0600); !written) return written;
  for (const auto& f : found) {
    if (auto synced = fs->Sync(f.file.path); !synced) return synced;
  }
  if (auto synced = fs->Sync(manifest); !synced) return synced;
  if (auto synced = fs->Sync(staging); !synced) return synced;
  const std::string dir = VersionDir(version);
  // An earlier directory of the version that is not complete goes first.
  if (auto removed = removeTree(dir); !removed) return removed;
  if (auto moved = fs->Rename(staging, dir); !moved) return moved;
  // The root is synced so that the rename itself survives a crash.
  return fs->Sync(root_);
}

// Only the directory is looked at; neither the manifest nor the files are read.
bool PackageStore::Holds(const std::string& version) {
  if (!keepable(version)) return false;
  auto info = fs->Lstat(VersionDir(version));
  return info && S_ISDIR(info->mode);
}

platform::Result<std::vector<packagemanager::PackageFile>> PackageStore::Verified(const std::string& version) {
  const std::string dir = VersionDir(version);
  auto none = [&] {
    return std::unexpected(platform::Errorf("no kept package files of %s %s", {pm_.GetPackageName(), version}));
  };
  // The store's ownership and mode are checked again, since another process could have changed
  // them after Keep.
  if (!keepable(version) || !checkOwnDir(root_, true)) return none();
  auto info = fs->Lstat(dir);
  if (!info || !S_ISDIR(info->mode)) return none();
  auto text = readNoFollow(dir + "/" + kManifest, kMaxManifestBytes);
  if (!text) return none();
  auto entries = parseManifest(*text, version);
  if (!entries) {
    return std::unexpected(
        platform::Errorf("kept package files of %s %s: %w", {pm_.GetPackageName(), version, entries.error()}));
  }
  std::vector<packagemanager::PackageFile> files;
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.file;
    bool unused = false;
    // A null output only hashes. writeFailed cannot be set then, so its value is ignored.
    auto digest = readHashing(path, nullptr, unused);
    if (!digest)
      return std::unexpected(platform::Errorf("kept package file %s cannot be read: %w", {path, digest.error()}));
    if (digest->size != e.size || digest->sha256 != e.sha256) {
      return std::unexpected(
          platform::Errorf("kept package file %s does not match its checksum: %d bytes with SHA-256 %s, expected %d "
                           "bytes with SHA-256 %s",
                           {path, digest->size, digest->sha256, e.size, e.sha256}));
    }
    files.push_back({path, e.fields});
  }
  // The managed package first, as the package tools are given it elsewhere.
  std::stable_partition(files.begin(), files.end(),
                        [&](const packagemanager::PackageFile& f) { return f.fields.name == pm_.GetPackageName(); });
  // stable_partition leaves the dependency files in manifest order behind the managed package.
  return files;
}

bool PackageStore::Reported(const std::string& version) {
  auto info = fs->Lstat(VersionDir(version) + kReportedSuffix);
  return info && S_ISREG(info->mode);
}

void PackageStore::RememberReported(const std::string& version) {
  // open() may create the store. When it fails, or the version cannot be named, nothing is
  // recorded.
  if (!keepable(version) || !open()) return;
  (void)fs->WriteFile(VersionDir(version) + kReportedSuffix, "", 0600);
}

// A store that does not exist has nothing to prune, so that is no error.
platform::Status PackageStore::Prune(const std::set<std::string>& wanted) {
  if (auto store = checkOwnDir(root_, true); !store) {
    return platform::IsNotExist(store.error()) ? platform::Status() : store;
  }
  std::set<std::string> keep;
  for (const auto& version : wanted) {
    // An empty version, such as a missing rollback file read as "", keeps nothing.
    if (version.empty()) continue;
    keep.insert(quoteVersion(version));
    keep.insert(quoteVersion(version) + kReportedSuffix);
  }
  auto names = fs->ListDir(root_, kMaxStoreEntries);
  if (!names) return std::unexpected(names.error());
  platform::Status result;
  for (const auto& name : *names) {
    if (keep.contains(name)) continue;
    // Removal goes on after a failure. The first error is returned, and leftover staging and
    // download directories go too, since they are never in keep.
    if (auto removed = removeTree(root_ + "/" + name); !removed && result) result = removed;
  }
  return result;
}

}  // namespace watcher
