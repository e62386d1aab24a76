#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/random.h"

namespace platform {

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.modified = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.is_dir = S_ISDIR(st.st_mode);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.uid = st.st_uid;
  return info;
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(PathError("read", path_, errno));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("write", path_, errno));
      }
      if (n == 0) return std::unexpected(PathError("write", path_, EIO));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(PathError("stat", path_, errno));
    return InfoOf(st);
  }

  Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return std::unexpected(PathError("truncate", path_, errno));
    return {};
  }

  Status Lock() override {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(PathError("lock", path_, errno));
    }
    return {};
  }

  Result<bool> TryLock() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return std::unexpected(PathError("lock", path_, errno));
    }
    return true;
  }

  Status Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(PathError("close", path_, errno));
    return {};
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last component of `path`.
std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Resolves a symbolic link at `path` (and any chain of them) so the link's
// target is replaced, not the link. A missing target keeps the link's name.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) return current;
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') target = DirOf(current) + "/" + target;
    current = std::move(target);
  }
  return current;
}

constexpr int kOpenAlways = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// How often a creating open looks again at a file that comes and goes.
constexpr int kCreateAttempts = 8;

struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() { ::close(fd); }
};

int OpenNoInterrupt(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Opening a device runs its driver (a watchdog device arms on open), and
// opening a FIFO wakes its writer, so what another user plants at a path is
// never opened. The path is opened with O_PATH, which runs no driver code,
// the type is checked on that descriptor, and only a regular file or a
// directory is then opened for real through /proc/self/fd: the same file,
// with no window to swap it as a stat before the open would leave.
// Non-blocking, so that nothing holds the open up. (A directory fails at its
// first read.)
Result<int> OpenExisting(const std::string& path, int flags) {
  const int object = OpenNoInterrupt(path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW), 0);
  if (object < 0) return std::unexpected(PathError("open", path, errno));
  const ClosedAtEnd closer{object};
  struct stat st {};
  if (::fstat(object, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  // With O_NOFOLLOW, O_PATH gives a link itself: refused as open(2) does.
  if (S_ISLNK(st.st_mode)) return std::unexpected(PathError("open", path, ELOOP));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(Errorf("open %s: not a regular file", {path}));
  }
  const std::string reopened = "/proc/self/fd/" + std::to_string(object);
  const int fd = OpenNoInterrupt(reopened, (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | kOpenAlways, 0);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return std::unexpected(Errorf("open %s: /proc/self/fd is not available", {path}));
  return std::unexpected(PathError("open", path, errno));
}

// A creating open makes the file with O_EXCL, which opens nothing that is
// there already; what is there is opened as above.
Result<int> OpenOrCreate(const std::string& path, int flags, mode_t mode) {
  const bool exclusive = (flags & O_EXCL) != 0;
  for (int attempt = 1;; ++attempt) {
    if (!exclusive) {
      auto opened = OpenExisting(path, flags);
      if (opened || !IsNotExist(opened.error()) || attempt == kCreateAttempts) return opened;
    }
    // Through a dangling link the file is made at the link's target, as
    // open(2) makes it (with O_EXCL, open(2) refuses any link).
    const std::string target = exclusive || (flags & O_NOFOLLOW) != 0 ? path : ResolveLinks(path);
    const int fd = OpenNoInterrupt(target, flags | O_EXCL | kOpenAlways, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || exclusive || attempt == kCreateAttempts) {
      return std::unexpected(PathError("open", path, errno));
    }
  }
}

Result<std::unique_ptr<OsFile>> OpenOs(const std::string& path, int flags, mode_t mode) {
  auto fd = (flags & O_CREAT) != 0 ? OpenOrCreate(path, flags, mode) : OpenExisting(path, flags);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<OsFile>(*fd, path);
}

class OsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    auto f = OpenOs(path, O_RDONLY, 0);
    if (!f) return std::unexpected(f.error());
    return std::unique_ptr<File>(std::move(*f));
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, unsigned flags, mode_t mode) override {
    int os_flags = 0;
    if ((flags & kOpenRead) && (flags & kOpenWrite)) {
      os_flags = O_RDWR;
    } else if (flags & kOpenWrite) {
      os_flags = O_WRONLY;
    } else {
      os_flags = O_RDONLY;
    }
    if (flags & kOpenCreate) os_flags |= O_CREAT;
    if (flags & kOpenExclusive) os_flags |= O_EXCL;
    if (flags & kOpenTruncate) os_flags |= O_TRUNC;
    if (flags & kOpenNoFollow) os_flags |= O_NOFOLLOW;
    auto f = OpenOs(path, os_flags, mode);
    if (!f) return std::unexpected(f.error());
    return std::unique_ptr<File>(std::move(*f));
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
    return InfoOf(st);
  }

  Result<std::string> ReadFile(const std::string& path, size_t limit) override {
    auto f = OpenOs(path, O_RDONLY, 0);
    if (!f) return std::unexpected(f.error());
    std::string data;
    char buf[65536];
    for (;;) {
      // One byte beyond the limit tells a file that is too large.
      const size_t room = limit + 1 - data.size();
      auto n = (*f)->Read(std::span<char>(buf, std::min(sizeof buf, room)));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return data;
      data.append(buf, *n);
      if (data.size() > limit) return std::unexpected(Errorf("read %s: larger than %d bytes", {path, limit}));
    }
  }

  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    auto f = OpenOs(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!f) return std::unexpected(f.error());
    if (auto w = (*f)->Write(data); !w) return w;
    return (*f)->Close();
  }

  Status ReplaceFile(const std::string& path, std::string_view data) override;
  Status ReplaceFileWithMode(const std::string& path, std::string_view data, mode_t mode) override;
  Status MakeDir(const std::string& path, mode_t mode) override;

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    const int unlink_errno = errno;
    // Like removing a path of any kind: an empty directory goes too.
    if (unlink_errno == EISDIR || unlink_errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      if (errno != ENOTDIR) return std::unexpected(PathError("remove", path, errno));
    }
    return std::unexpected(PathError("remove", path, unlink_errno));
  }

  Status Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(PathError("link", to, errno));
    return {};
  }

  Result<std::vector<std::string>> ReadDir(const std::string& dir) override;

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
    return InfoOf(st);
  }

  Result<std::vector<std::string>> ListDir(const std::string& path, size_t limit) override;

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(PathError("rename", from, errno));
    return {};
  }

  Status Sync(const std::string& path) override {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    OsFile file(fd, path);
    if (::fsync(fd) != 0) return std::unexpected(PathError("sync", path, errno));
    return {};
  }

 private:
  void RemoveStaleTemporaries(const std::string& dir, const std::string& base);
};

Result<std::vector<std::string>> OsFileSystem::ReadDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(PathError("open", dir, errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return std::unexpected(PathError("open", dir, errnum));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int errnum = errno;
  ::closedir(stream);
  if (errnum != 0) return std::unexpected(PathError("read", dir, errnum));
  return names;
}

Result<std::vector<std::string>> OsFileSystem::ListDir(const std::string& path, size_t limit) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return std::unexpected(PathError("open", path, errnum));
  }
  std::vector<std::string> names;
  Error failure;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = PathError("readdir", path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == limit) {
      failure = Errorf("readdir %s: more than %d entries", {path, limit});
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (failure) return std::unexpected(failure);
  std::sort(names.begin(), names.end());
  return names;
}

// Renames the written temporary file over `target` (the error names
// `path`), removing it when that fails. The rename is durable only once the
// directory is on disk.
Status MoveIntoPlace(const std::string& temp, const std::string& target, const std::string& dir,
                     const std::string& path) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temp.c_str());
    return std::unexpected(PathError("rename", path, errnum));
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// A kill during an earlier replace leaves its temporary file behind for
// good unless a later replace of the same file removes it. Replaces of one
// file never run at once, so every such file is stale.
void OsFileSystem::RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  auto names = ReadDir(dir);
  if (!names) return;
  const std::string prefix = base + ".tmp";
  for (const std::string& name : *names) {
    if (name.starts_with(prefix)) ::unlink((dir + "/" + name).c_str());
  }
}

Status OsFileSystem::ReplaceFile(const std::string& path, std::string_view data) {
  const std::string target = ResolveLinks(path);
  const std::string dir = DirOf(target);
  const std::string base = BaseOf(target);

  // The old file's mode and owner carry over to the new one.
  struct stat old {};
  const bool had_old = ::stat(target.c_str(), &old) == 0;
  const mode_t mode = had_old ? (old.st_mode & 07777) : (0644 & ~CurrentUmask());

  RemoveStaleTemporaries(dir, base);

  // O_EXCL never follows a link, and the random suffix keeps a stale
  // temporary file of a killed run from being reused.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/" + base + ".tmp" + std::to_string(RandomNumber());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(PathError("open", path, errno));
  }
  if (fd < 0) return std::unexpected(PathError("open", path, EEXIST));
  OsFile file(fd, path);

  auto fail = [&](std::string_view op, int errnum) -> Status {
    file.Close();
    ::unlink(temp.c_str());
    return std::unexpected(PathError(op, path, errnum));
  };

  if (auto w = file.Write(data); !w) {
    const int errnum = w.error().Cause().Errno();
    file.Close();
    ::unlink(temp.c_str());
    return std::unexpected(PathError("write", path, errnum != 0 ? errnum : EIO));
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (had_old && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail("chown", errno);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (auto c = file.Close(); !c) {
    ::unlink(temp.c_str());
    return std::unexpected(PathError("close", path, c.error().Cause().Errno()));
  }
  return MoveIntoPlace(temp, target, dir, path);
}

Status OsFileSystem::ReplaceFileWithMode(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirOf(path);
  RemoveStaleTemporaries(dir, BaseOf(path));
  // O_EXCL never follows a link, and the random suffix keeps a stale
  // temporary file of a killed run from being reused.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp" + std::to_string(RandomNumber());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(PathError("open", path, errno));
  }
  if (fd < 0) return std::unexpected(PathError("open", path, EEXIST));
  OsFile file(fd, path);
  const auto fail = [&](std::string_view op, int errnum) -> Status {
    file.Close();
    ::unlink(temp.c_str());
    return std::unexpected(PathError(op, path, errnum != 0 ? errnum : EIO));
  };
  if (auto w = file.Write(data); !w) return fail("write", w.error().Cause().Errno());
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (auto c = file.Close(); !c) return fail("close", c.error().Cause().Errno());
  // rename replaces a link at the path, never its target.
  return MoveIntoPlace(temp, path, dir, path);
}

Status OsFileSystem::MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(PathError("mkdir", path, errno));
  // The creation mask may have taken bits away: set them on the directory
  // just made, not on whatever a link put in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("chmod", path, errno));
  const int rc = ::fchmod(fd, mode);
  const int errnum = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(PathError("chmod", path, errnum));
  return {};
}

}  // namespace

FileSystem& OsFileSystem() {
  static class OsFileSystem instance;
  return instance;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  const Error cause = Error::FromErrno(errnum);
  std::string message;
  message.reserve(op.size() + path.size() + cause.Message().size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(cause.Message());
  return Wrap(std::move(message), cause, "PathError");
}

}  // namespace platform
