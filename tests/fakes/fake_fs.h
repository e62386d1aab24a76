// An in-memory file system for unit tests. It keeps files (content and
// mode) and directories, records every operation, and fails an operation on
// a path when told to.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace fakes {

// Files and directories are kept apart: `files_` maps each full path to its Entry, `dirs_` holds
// the directories added or made, and a path with entries below it also counts as a directory (see
// HoldsEntries). Each FileSystem override logs "<op> <path>" first and then checks for an injected
// failure, so a failing call still shows in Log().
class FakeFileSystem final : public platform::FileSystem {
 public:
  // `uid` takes the effective uid of the test process when the Entry is built; use SetOwner to
  // give a file another owner.
  struct Entry {
    std::string content;
    mode_t mode = 0644;
    platform::Time modified;
    uid_t uid = ::geteuid();
  };

  // Setup.
  void AddFile(const std::string& path, std::string content, mode_t mode = 0644,
               platform::Time modified = platform::Time()) {
    // Replaces any entry already at `path`, uid included. The mode is stored as given: the umask
    // only applies to files the code under test creates.
    files_[path] = Entry{std::move(content), mode, modified};
  }
  // The parent is not checked, and neither is a file already at `path`.
  void AddDir(const std::string& path, mode_t mode = 0755) {
    dirs_.insert(path);
    dir_modes_[path] = mode;
  }
  // Gives the file at `path` (added before) another owner.
  void SetOwner(const std::string& path, uid_t uid) { files_.at(path).uid = uid; }
  // Gives the file at `path` (added before) another modification time.
  void Touch(const std::string& path, platform::Time modified) { files_.at(path).modified = modified; }
  // Makes operation `op` ("open", "stat", "read", "write", "remove",
  // "replace", "link" (on its new name), "readdir", "mkdir") on `path` fail
  // with `errnum`.
  void FailOn(const std::string& op, const std::string& path, int errnum) { failures_[op + " " + path] = errnum; }

  // Inspection.
  bool Exists(const std::string& path) const { return files_.contains(path); }
  // These accessors use map::at, so a path that was never added throws std::out_of_range.
  const std::string& Content(const std::string& path) const { return files_.at(path).content; }
  mode_t Mode(const std::string& path) const { return files_.at(path).mode; }
  bool DirExists(const std::string& path) const { return dirs_.contains(path); }
  mode_t DirMode(const std::string& path) const { return dir_modes_.at(path); }
  // Every operation as "<op> <path>", in order.
  const std::vector<std::string>& Log() const { return log_; }
  // Matches whole log lines only. Link logs its new name, so Link("/a", "/b") is found by
  // Did("link", "/b").
  bool Did(const std::string& op, const std::string& path) const {
    for (const auto& l : log_) {
      if (l == op + " " + path) return true;
    }
    return false;
  }

  // platform::FileSystem
  platform::Result<std::unique_ptr<platform::File>> Open(const std::string& path) override {
    // Without kOpenCreate no file is ever made, so the mode of 0 is never used.
    return OpenFile(path, platform::kOpenRead, 0);
  }

  // The checks run in this order: injected failure, then directory, then missing file, then
  // exclusive create. A directory opens for reading only. Only a path in `dirs_` counts here, not
  // one that is a directory only because it holds entries.
  platform::Result<std::unique_ptr<platform::File>> OpenFile(const std::string& path, unsigned flags,
                                                             mode_t mode) override {
    Record("open", path);
    if (int e = Injected("open", path)) return std::unexpected(platform::PathError("open", path, e));
    const bool exists = files_.contains(path);
    if (dirs_.contains(path)) {
      if (flags & platform::kOpenWrite) return std::unexpected(platform::PathError("open", path, EISDIR));
      return std::unique_ptr<platform::File>(new FakeFile(this, path, /*is_dir=*/true));
    }
    if (!exists) {
      if (!(flags & platform::kOpenCreate)) return std::unexpected(platform::PathError("open", path, ENOENT));
      if (!ParentExists(path)) return std::unexpected(platform::PathError("open", path, ENOENT));
      // A new file's mode is masked by the umask: 0666 with the default 022 gives 0644.
      files_[path] = Entry{"", static_cast<mode_t>(mode & ~umask_), platform::Time()};
    } else if ((flags & platform::kOpenCreate) && (flags & platform::kOpenExclusive)) {
      return std::unexpected(platform::PathError("open", path, EEXIST));
    }
    // Truncation also applies to a file this same call just created, which is already empty.
    if (flags & platform::kOpenTruncate) files_[path].content.clear();
    return std::unique_ptr<platform::File>(new FakeFile(this, path, false));
  }

  platform::Result<platform::FileInfo> Stat(const std::string& path) override {
    Record("stat", path);
    if (int e = Injected("stat", path)) return std::unexpected(platform::PathError("stat", path, e));
    return StatOf(path);
  }

  // An injected "open" failure is checked before an injected "read" one, and a missing file is
  // reported as an "open" error, as when opening fails.
  platform::Result<std::string> ReadFile(const std::string& path, size_t limit) override {
    Record("read", path);
    if (int e = Injected("open", path)) return std::unexpected(platform::PathError("open", path, e));
    if (int e = Injected("read", path)) return std::unexpected(platform::PathError("read", path, e));
    if (dirs_.contains(path)) return std::unexpected(platform::PathError("read", path, EISDIR));
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(platform::PathError("open", path, ENOENT));
    // The limit is inclusive: with a limit of 4096, content of exactly 4096 bytes is returned and
    // 4097 bytes fail.
    if (it->second.content.size() > limit) {
      return std::unexpected(platform::Errorf("read %s: larger than %d bytes", {path, limit}));
    }
    return it->second.content;
  }

  platform::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    Record("write", path);
    if (int e = Injected("open", path)) return std::unexpected(platform::PathError("open", path, e));
    if (dirs_.contains(path)) return std::unexpected(platform::PathError("open", path, EISDIR));
    if (!ParentExists(path)) return std::unexpected(platform::PathError("open", path, ENOENT));
    auto it = files_.find(path);
    if (it == files_.end()) {
      // Only a new file gets its mode, masked by the umask; an existing file keeps its own.
      it = files_.emplace(path, Entry{"", static_cast<mode_t>(mode & ~umask_), platform::Time()}).first;
    }
    // The content is cleared before the injected "write" failure is checked. A failing write
    // therefore leaves the file existing and empty.
    it->second.content.clear();
    if (int e = Injected("write", path)) return std::unexpected(platform::PathError("write", path, e));
    it->second.content = std::string(data);
    return {};
  }

  platform::Status ReplaceFile(const std::string& path, std::string_view data) override {
    Record("replace", path);
    if (int e = Injected("replace", path)) return std::unexpected(platform::PathError("write", path, e));
    if (dirs_.contains(path)) return std::unexpected(platform::PathError("rename", path, EISDIR));
    if (!ParentExists(path)) return std::unexpected(platform::PathError("open", path, ENOENT));
    auto it = files_.find(path);
    // An existing file keeps its mode. A new one gets 0644 under the umask.
    const mode_t mode = it == files_.end() ? static_cast<mode_t>(0644 & ~umask_) : it->second.mode;
    // Rebuilding the Entry resets the modification time and sets the owner back to the effective
    // uid.
    files_[path] = Entry{std::string(data), mode, platform::Time()};
    return {};
  }

  platform::Status ReplaceFileWithMode(const std::string& path, std::string_view data, mode_t mode) override {
    Record("replace", path);
    if (int e = Injected("replace", path)) return std::unexpected(platform::PathError("write", path, e));
    if (dirs_.contains(path)) return std::unexpected(platform::PathError("rename", path, EISDIR));
    if (!ParentExists(path)) return std::unexpected(platform::PathError("open", path, ENOENT));
    // The mode is stored as given, not masked by the umask.
    files_[path] = Entry{std::string(data), mode, platform::Time()};
    return {};
  }

  platform::Status MakeDir(const std::string& path, mode_t mode) override {
    Record("mkdir", path);
    if (int e = Injected("mkdir", path)) return std::unexpected(platform::PathError("mkdir", path, e));
    // EEXIST also covers a path that is a directory only because entries exist below it.
    if (files_.contains(path) || dirs_.contains(path) || HoldsEntries(path)) {
      return std::unexpected(platform::PathError("mkdir", path, EEXIST));
    }
    if (!ParentExists(path)) return std::unexpected(platform::PathError("mkdir", path, ENOENT));
    dirs_.insert(path);
    dir_modes_[path] = mode;
    return {};
  }

  platform::Status Remove(const std::string& path) override {
    Record("remove", path);
    if (int e = Injected("remove", path)) return std::unexpected(platform::PathError("remove", path, e));
    // The stored directory mode is dropped even when the path turns out to be a file. Entries
    // below a removed directory stay, so StatOf still reports the path as a directory through
    // HoldsEntries.
    dir_modes_.erase(path);
    if (files_.erase(path) == 1 || dirs_.erase(path) == 1) return {};
    return std::unexpected(platform::PathError("remove", path, ENOENT));
  }

  // Checks and logging use the new name `to`; a missing `from` is also reported against `to`.
  platform::Status Link(const std::string& from, const std::string& to) override {
    Record("link", to);
    if (int e = Injected("link", to)) return std::unexpected(platform::PathError("link", to, e));
    auto it = files_.find(from);
    if (it == files_.end()) return std::unexpected(platform::PathError("link", to, ENOENT));
    if (files_.contains(to) || dirs_.contains(to)) return std::unexpected(platform::PathError("link", to, EEXIST));
    if (!ParentExists(to)) return std::unexpected(platform::PathError("link", to, ENOENT));
    // The whole Entry is copied, content, mode, time and owner alike, so later writes to either
    // path do not show in the other.
    files_[to] = it->second;
    return {};
  }

  // Lists direct children only. For "/a" holding files "/a/x" and "/a/b/y", the result is "x", and
  // "b" only if "/a/b" is in `dirs_`. File names come first, then directories, each group in
  // sorted order. A missing directory gives an empty list, not an error.
  platform::Result<std::vector<std::string>> ReadDir(const std::string& dir) override {
    Record("readdir", dir);
    if (int e = Injected("readdir", dir)) return std::unexpected(platform::PathError("open", dir, e));
    std::vector<std::string> names;
    auto add = [&](const std::string& path) {
      if (path.starts_with(dir + "/") && path.find('/', dir.size() + 1) == std::string::npos) {
        names.push_back(path.substr(dir.size() + 1));
      }
    };
    for (const auto& [path, entry] : files_) add(path);
    for (const auto& path : dirs_) add(path);
    return names;
  }

 private:
  // A handle keeps its own offset and reads the owner's Entry on each call, so it sees changes
  // made through other handles or the file system. If the file is removed, the handle throws on
  // its next access.
  class FakeFile final : public platform::File {
   public:
    FakeFile(FakeFileSystem* owner, std::string path, bool is_dir) : owner_(owner), path_(std::move(path)), is_dir_(is_dir) {}
    platform::Result<size_t> Read(std::span<char> buf) override {
      if (is_dir_) return std::unexpected(platform::PathError("read", path_, EISDIR));
      if (int e = owner_->Injected("read", path_)) return std::unexpected(platform::PathError("read", path_, e));
      const std::string& content = owner_->files_.at(path_).content;
      // The count is clamped to what lies past the offset: 10 bytes of content, offset 8 and a
      // 4-byte buffer give n = 2. An offset at or past the end gives 0.
      const size_t n = std::min(buf.size(), content.size() - std::min(content.size(), offset_));
      std::memcpy(buf.data(), content.data() + offset_, n);
      offset_ += n;
      return n;
    }
    platform::Status Write(std::string_view data) override {
      if (int e = owner_->Injected("write", path_)) return std::unexpected(platform::PathError("write", path_, e));
      std::string& content = owner_->files_.at(path_).content;
      // Writing past the end first pads the content with NUL bytes. Then replace overwrites and
      // extends: "abcdef" at offset 2 with "XY" becomes "abXYef".
      content.resize(std::max(content.size(), offset_));
      content.replace(offset_, data.size(), data);
      offset_ += data.size();
      return {};
    }
    platform::Result<platform::FileInfo> Stat() override { return owner_->StatOf(path_); }
    // The offset is left where it is.
    platform::Status Truncate(int64_t size) override {
      owner_->files_.at(path_).content.resize(static_cast<size_t>(size));
      return {};
    }
    // Locks always succeed immediately; the fake has no contention between handles.
    platform::Status Lock() override { return {}; }
    platform::Result<bool> TryLock() override { return true; }
    platform::Status Close() override { return {}; }

   private:
    FakeFileSystem* owner_;
    std::string path_;
    bool is_dir_;
    size_t offset_ = 0;
  };

  void Record(const char* op, const std::string& path) { log_.push_back(std::string(op) + " " + path); }
  // A result of 0 means no failure, so FailOn with an errnum of 0 has no effect.
  int Injected(const std::string& op, const std::string& path) const {
    auto it = failures_.find(op + " " + path);
    return it == failures_.end() ? 0 : it->second;
  }
  // Only the immediate parent is checked: for "/a/b/c" that is "/a/b", whatever holds for "/a". A
  // path with no slash, or directly under "/", always has a parent.
  bool ParentExists(const std::string& path) const {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string parent = path.substr(0, slash);
    if (dirs_.contains(parent)) return true;
    // A file anywhere below implies its directory exists.
    for (const auto& [name, entry] : files_) {
      if (name.starts_with(parent + "/")) return true;
    }
    for (const auto& dir : dirs_) {
      if (dir.starts_with(parent + "/")) return true;
    }
    // In the default mode any parent exists. After StrictDirectories() it exists only if added or
    // implied by entries below it.
    return !implicit_dirs_off_;
  }
  // A path with files or directories below it is a directory.
  bool HoldsEntries(const std::string& path) const {
    // The containers are sorted, so the first key not less than "p/" starts with "p/" exactly when
    // any key does. One lower_bound per container is therefore enough.
    const std::string prefix = path + "/";
    auto file = files_.lower_bound(prefix);
    if (file != files_.end() && file->first.starts_with(prefix)) return true;
    auto dir = dirs_.lower_bound(prefix);
    return dir != dirs_.end() && dir->starts_with(prefix);
  }
  platform::Result<platform::FileInfo> StatOf(const std::string& path) const {
    platform::FileInfo info;
    if (dirs_.contains(path) || HoldsEntries(path)) {
      info.is_dir = true;
      auto mode = dir_modes_.find(path);
      // A directory only implied by entries below it has no stored mode and reports 0755.
      info.mode = 040000 | (mode == dir_modes_.end() ? 0755 : mode->second);
      info.uid = ::geteuid();
      // The inode is a hash of the path, so the same path always gets the same inode and a linked
      // copy gets a different one.
      info.inode = std::hash<std::string>{}(path);
      return info;
    }
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(platform::PathError("stat", path, ENOENT));
    info.size = static_cast<int64_t>(it->second.content.size());
    info.mode = 0100000 | it->second.mode;
    info.modified = it->second.modified;
    info.inode = std::hash<std::string>{}(path);
    info.uid = it->second.uid;
    return info;
  }

 public:
  // By default a directory exists unless a test says which ones do: after
  // StrictDirectories(), only added directories (and parents of added files)
  // exist.
  void StrictDirectories() { implicit_dirs_off_ = true; }
  // The umask is applied only to files created by OpenFile, WriteFile and ReplaceFile.
  void SetUmask(mode_t mask) { umask_ = mask; }

 private:
  std::map<std::string, Entry> files_;
  std::set<std::string> dirs_;
  std::map<std::string, mode_t> dir_modes_;
  // Keys are "<op> <path>", the same form Injected looks up.
  std::map<std::string, int> failures_;
  std::vector<std::string> log_;
  // Set by StrictDirectories(). While false, ParentExists treats every parent as existing.
  bool implicit_dirs_off_ = false;
  // Defaults to 022, the common process default, so created files come out as 0644 unless a test
  // changes it.
  mode_t umask_ = 022;
};

// Points a handle at a replacement for the life of the guard.
template <class T>
class ScopedHandle {
 public:
  // The original value is copied into `saved_` before the replacement is moved in, so T must be
  // copyable. Copying the guard is deleted, so the restore happens exactly once.
  ScopedHandle(T& handle, T replacement) : handle_(handle), saved_(handle) { handle_ = std::move(replacement); }
  ~ScopedHandle() { handle_ = std::move(saved_); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

 private:
  T& handle_;
  T saved_;
};

}  // namespace fakes
