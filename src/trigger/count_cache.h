// The alert count cache: a state file that keeps what each rotated day file
// holds, so that a day file, which no longer changes once rotated, is read
// once. It keeps the ascending seconds of the counted alerts with their
// counts, which answers any window start exactly, keyed by the day file's
// device, inode, size and modification time.
//
// The text form, each line ending in a newline:
//   zavik-pkg-watcher alert counts 1
//   day <device> <inode> <size> <mtime ns> <number of seconds>
//   <second> <count> <gap> <count> <gap> <count> ...
//   (the two lines once per day file; the first second in full, then the
//   gaps to the next ones)
//   end <CRC-32 of everything before this line, 8 hex digits>
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "trigger/day_files.h"

namespace trigger {

// The largest state file that is read or written.
inline constexpr size_t kMaxCountCacheBytes = 16u << 20;

struct DayFileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  friend bool operator==(const DayFileKey&, const DayFileKey&) = default;
};
DayFileKey KeyOf(const platform::FileInfo& info);

struct CachedDayFile {
  DayFileKey key;
  std::vector<SecondCount> seconds;  // ascending, each second once, counts above 0
  friend bool operator==(const CachedDayFile&, const CachedDayFile&) = default;
};

// The text form of `entries`, leaving out those from the first that would
// make it longer than `limit`.
std::string EncodeCountCache(const std::vector<CachedDayFile>& entries, size_t limit = kMaxCountCacheBytes);
// The entries of a text form; none when it is damaged in any way.
std::optional<std::vector<CachedDayFile>> DecodeCountCache(std::string_view text);

// The cache of one run: what the state file held, and what the run used and
// added.
class CountCache {
 public:
  CountCache() = default;
  explicit CountCache(std::vector<CachedDayFile> loaded) : loaded_(std::move(loaded)), used_(loaded_.size()) {}

  // The seconds kept for the day file with `key`, or null.
  const std::vector<SecondCount>* Find(const DayFileKey& key);
  // Keeps what a day file held, read in this run.
  void Add(const DayFileKey& key, std::vector<SecondCount> seconds);

  // The entries for the next state file: those found or added in this run.
  std::vector<CachedDayFile> Entries() const;
  // Whether they differ from the ones the state file held.
  bool Changed() const;

 private:
  std::vector<CachedDayFile> loaded_;
  std::vector<bool> used_;
  std::vector<CachedDayFile> added_;
};

// The entries of the state file at `path`. A file that is missing gives none
// quietly; one that is no regular file, is not owned by the user the program
// runs as, can be written by others, is larger than kMaxCountCacheBytes or is
// damaged gives none with one log line.
std::vector<CachedDayFile> LoadCountCache(const std::string& path);

// Replaces the state file at `path` atomically with mode 0600, making its
// directory (mode 0700) when it is missing. A directory that is not owned by
// the user the program runs as, or that others can write, is the error
// "%s: directory open to other users".
platform::Status SaveCountCache(const std::string& path, const std::vector<CachedDayFile>& entries);

}  // namespace trigger
