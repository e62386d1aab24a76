// The file-system seam. Every file access of the program goes through a
// FileSystem handle so that tests can put an in-memory fake in its place.
//
// Every open is non-blocking and refuses what is neither a regular file nor
// a directory (a FIFO, a device, a socket) with "open <path>: not a regular
// file" before opening it, so that no file another user can plant holds the
// program up or runs a device's driver. An existing file is opened through
// /proc/self/fd; without /proc the open fails with
// "open <path>: /proc/self/fd is not available".
//
// Errors read "<op> <path>: <reason>" (for instance
// "open /var/ossec/logs/alerts/alerts.log: no such file or directory") and
// wrap the errno error, so IsNotExist() answers through any wrapping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"

namespace platform {

struct FileInfo {
  int64_t size = 0;
  mode_t mode = 0;  // permission bits and file type, as st_mode
  Time modified;
  bool is_dir = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uid_t uid = 0;  // owner
};

// An open file. Closed by its destructor; close errors are ignored.
class File {
 public:
  virtual ~File() = default;
  // Reads up to buf.size() bytes; 0 means end of file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data; a short write is an error.
  virtual Status Write(std::string_view data) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Status Truncate(int64_t size) = 0;
  // Takes an exclusive advisory lock (flock), waiting for it.
  virtual Status Lock() = 0;
  // Takes the lock if no one holds it: false when someone does.
  virtual Result<bool> TryLock() = 0;
  // Closes now and reports the close error (the destructor ignores it).
  virtual Status Close() = 0;
};

// Flags of OpenFile.
enum OpenFlags : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenExclusive = 1u << 3,
  kOpenTruncate = 1u << 4,
  // Fails on a symbolic link at the path instead of following it.
  kOpenNoFollow = 1u << 5,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens for reading.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Opens with the given OpenFlags; `mode` applies when the file is created
  // (less the creation mask).
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, unsigned flags, mode_t mode) = 0;
  // Follows symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Reads the whole file; one of more than `limit` bytes is the error
  // "read <path>: larger than <limit> bytes", and no more than that is read.
  virtual Result<std::string> ReadFile(const std::string& path, size_t limit) = 0;
  // Opens write-only, creating with `mode` or truncating, and writes data.
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  // Replaces the whole content atomically: a temporary file beside it is
  // written, flushed and renamed over the path, so a failure at any point
  // leaves the old content. The new file keeps the old mode and owner
  // (0644 less the creation mask for a new file); a symbolic link at the path
  // has its target replaced. Temporary files that earlier replaces of the
  // same file left (named like it, followed by ".tmp") are removed first:
  // one file must not be replaced by two processes at once.
  virtual Status ReplaceFile(const std::string& path, std::string_view data) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Gives the file at `from` the further name `to`, which must not exist
  // yet: anything at `to`, a symbolic link included, fails with EEXIST.
  virtual Status Link(const std::string& from, const std::string& to) = 0;
  // The names in a directory, without "." and "..", in no set order.
  virtual Result<std::vector<std::string>> ReadDir(const std::string& dir) = 0;
  // Replaces the whole content atomically like ReplaceFile, and removes the
  // temporary files of earlier replaces as it does; but the new file gets
  // exactly `mode` (the creation mask plays no part) and the caller as its
  // owner, and a symbolic link at the path is replaced, not followed.
  virtual Status ReplaceFileWithMode(const std::string& path, std::string_view data, mode_t mode) = 0;
  // Creates one directory with exactly `mode`; one that exists already is
  // the error EEXIST.
  virtual Status MakeDir(const std::string& path, mode_t mode) = 0;
};

// The operating system's file system.
FileSystem& OsFileSystem();

// "<op> <path>: <reason>" wrapping the errno error.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace platform
