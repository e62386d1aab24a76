/*
 * Stores each day file's alert counts in a checksummed text file and reads them back, refusing any
 * file not exactly in the written form. EncodeCountCache writes the header, gap-coded entries and
 * a CRC-32 end line; DecodeCountCache checks that CRC before Cursor and DecodeEntry parse the body
 * strictly. During one run, CountCache records which loaded entries Find touched and what Add
 * appended, so Entries gives what the next file keeps. LoadCountCache and SaveCountCache wrap this
 * in ownership, permission, type and size checks.
 */
#include "trigger/count_cache.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/log.h"
#include "trigger/ossec.h"

namespace trigger {

namespace {

// Matched byte for byte when decoding: a file with any other header counts as damaged, so
// LoadCountCache logs it and starts with no entries.
constexpr std::string_view kHeader = "zavik-pkg-watcher alert counts 1\n";
// "end " and eight hex digits and the newline.
constexpr size_t kEndLineSize = 13;

// The 1 GiB pieces keep each length within uInt, and feeding the text in pieces gives the same CRC
// as one call would.
uint32_t Crc(std::string_view text) {
  uLong crc = crc32(0, nullptr, 0);
  // zlib counts in unsigned int: feed it in pieces.
  while (!text.empty()) {
    const size_t n = std::min<size_t>(text.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(n));
    text.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// Reads the text form strictly: every byte must be where it belongs.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool Literal(std::string_view word) {
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  // Decimal digits, at least one.
  bool Unsigned(uint64_t& value) {
    // The digit test rejects a sign or empty input; from_chars reports a value past 2^64-1 as an
    // error, so the field fails rather than wrapping.
    if (text_.empty() || text_[0] < '0' || text_[0] > '9') return false;
    const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
    if (ec != std::errc()) return false;
    text_.remove_prefix(static_cast<size_t>(end - text_.data()));
    return true;
  }
  bool NonNegative(int64_t& value) {
    uint64_t v = 0;
    if (!Unsigned(v) || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(v);
    return true;
  }
  bool Signed(int64_t& value) {
    if (!Literal("-")) return NonNegative(value);
    uint64_t v = 0;
    // The magnitude may reach 2^63, one past the int64 maximum, so the most negative value parses:
    // 0 - 2^63 in unsigned arithmetic is 2^63, which converts to INT64_MIN.
    if (!Unsigned(v) || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    value = static_cast<int64_t>(0 - v);
    return true;
  }
  bool Done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<CachedDayFile> DecodeEntry(Cursor& in) {
  CachedDayFile entry;
  uint64_t n = 0;
  // Because the checks short-circuit, n is tested against kMaxDistinctSeconds only after it
  // parsed, and reserve runs only once n is within that bound.
  if (!in.Literal("day ") || !in.Unsigned(entry.key.device) || !in.Literal(" ") || !in.Unsigned(entry.key.inode) ||
      !in.Literal(" ") || !in.NonNegative(entry.key.size) || !in.Literal(" ") || !in.Signed(entry.key.modified_ns) ||
      !in.Literal(" ") || !in.Unsigned(n) || !in.Literal("\n") || n > kMaxDistinctSeconds) {
    return std::nullopt;
  }
  entry.seconds.reserve(n);
  // Since the sum starts at 0, the first step is the first second in full: "100 2 3 1" gives
  // second 100 with count 2, then second 103 with count 1.
  int64_t second = 0;
  for (uint64_t i = 0; i < n; ++i) {
    int64_t step = 0;
    uint64_t count = 0;
    if ((i > 0 && !in.Literal(" ")) || !in.NonNegative(step) || !in.Literal(" ") || !in.Unsigned(count)) {
      return std::nullopt;
    }
    // Ascending and each second once; never past the largest second.
    if ((i > 0 && step == 0) || count == 0 || step > std::numeric_limits<int64_t>::max() - second) {
      return std::nullopt;
    }
    second += step;
    entry.seconds.push_back({second, count});
  }
  if (!in.Literal("\n")) return std::nullopt;
  return entry;
}

// "a/b/c" gives "a/b", "/c" gives "/" and a bare name gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Only the program's own user may have written it.
bool OpenToOthers(const platform::FileInfo& info) {
  // Either test alone refuses: another owner even at mode 0600, or the program's own file with a
  // group or other write bit.
  return info.uid != ::geteuid() || (info.mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

DayFileKey KeyOf(const platform::FileInfo& info) {
  return {info.device, info.inode, info.size, info.modified.time_since_epoch().count()};
}

std::string EncodeCountCache(const std::vector<CachedDayFile>& entries, size_t limit) {
  std::string out(kHeader);
  std::string entry;
  for (const CachedDayFile& e : entries) {
    entry = "day " + std::to_string(e.key.device) + " " + std::to_string(e.key.inode) + " " +
            std::to_string(e.key.size) + " " + std::to_string(e.key.modified_ns) + " " +
            std::to_string(e.seconds.size()) + "\n";
    int64_t previous = 0;
    for (size_t i = 0; i < e.seconds.size(); ++i) {
      if (i > 0) entry += ' ';
      entry += std::to_string(e.seconds[i].second - previous);
      entry += ' ';
      entry += std::to_string(e.seconds[i].count);
      previous = e.seconds[i].second;
    }
    entry += '\n';
    // The end line's room is reserved here; the first entry that does not fit ends the loop, so
    // later entries are dropped even if smaller.
    if (out.size() + entry.size() + kEndLineSize > limit) break;
    out += entry;
  }
  char end[kEndLineSize + 1];
  std::snprintf(end, sizeof end, "end %08x\n", Crc(out));
  out += end;
  return out;
}

std::optional<std::vector<CachedDayFile>> DecodeCountCache(std::string_view text) {
  // The last 13 bytes must equal the end line computed from the CRC of everything before them,
  // lower-case hex included.
  if (text.size() < kHeader.size() + kEndLineSize || !text.ends_with('\n')) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - kEndLineSize);
  char end[kEndLineSize + 1];
  std::snprintf(end, sizeof end, "end %08x\n", Crc(body));
  if (text.substr(body.size()) != end) return std::nullopt;
  Cursor in(body);
  if (!in.Literal(kHeader)) return std::nullopt;
  std::vector<CachedDayFile> entries;
  while (!in.Done()) {
    auto entry = DecodeEntry(in);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Not const: a hit in loaded_ marks it used so that Entries keeps it. Loaded entries are scanned
// before added ones.
const std::vector<SecondCount>* CountCache::Find(const DayFileKey& key) {
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (loaded_[i].key == key) {
      used_[i] = true;
      return &loaded_[i].seconds;
    }
  }
  for (const CachedDayFile& e : added_) {
    if (e.key == key) return &e.seconds;
  }
  return nullptr;
}

void CountCache::Add(const DayFileKey& key, std::vector<SecondCount> seconds) {
  // A key already present keeps its first seconds, and Find marks a loaded match used, so it
  // survives into Entries.
  if (Find(key) == nullptr) added_.push_back({key, std::move(seconds)});
}

std::vector<CachedDayFile> CountCache::Entries() const {
  std::vector<CachedDayFile> entries;
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (used_[i]) entries.push_back(loaded_[i]);
  }
  entries.insert(entries.end(), added_.begin(), added_.end());
  return entries;
}

bool CountCache::Changed() const {
  if (!added_.empty()) return true;
  for (const bool used : used_) {
    if (!used) return true;
  }
  return false;
}

std::vector<CachedDayFile> LoadCountCache(const std::string& path) {
  const auto ignore = [](const platform::Error& why) {
    platform::Logf("ignoring alert count cache: %v", {why});
    return std::vector<CachedDayFile>();
  };
  // A symbolic link at path is not followed, and Stat is taken on the open file, so the checks
  // below apply to the file actually read.
  auto file = fs->OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow, 0);
  if (!file) return platform::IsNotExist(file.error()) ? std::vector<CachedDayFile>() : ignore(file.error());
  auto info = (*file)->Stat();
  if (!info) return ignore(info.error());
  if (!S_ISREG(info->mode)) return ignore(platform::Errorf("%s: not a regular file", {path}));
  if (OpenToOthers(*info)) return ignore(platform::Errorf("%s: open to other users", {path}));
  const auto too_large = [&] {
    return ignore(platform::Errorf("%s: larger than %d bytes", {path, kMaxCountCacheBytes}));
  };
  // Checked before reading and again while reading, since the file may grow after Stat.
  if (info->size > static_cast<int64_t>(kMaxCountCacheBytes)) return too_large();
  std::string text;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) return ignore(n.error());
    if (*n == 0) break;
    text.append(buf, 0, *n);
    if (text.size() > kMaxCountCacheBytes) return too_large();
  }
  auto entries = DecodeCountCache(text);
  if (!entries) return ignore(platform::Errorf("%s: damaged", {path}));
  return std::move(*entries);
}

platform::Status SaveCountCache(const std::string& path, const std::vector<CachedDayFile>& entries) {
  const std::string dir = DirOf(path);
  auto info = fs->Stat(dir);
  if (!info) {
    if (!platform::IsNotExist(info.error())) return std::unexpected(info.error());
    if (auto made = fs->MakeDir(dir, 0700); !made) return made;
  } else if (!info->is_dir) {
    return std::unexpected(platform::Errorf("%s: not a directory", {dir}));
  } else if (OpenToOthers(*info)) {
    return std::unexpected(platform::Errorf("%s: directory open to other users", {dir}));
  }
  // The default limit of EncodeCountCache is the same bound LoadCountCache enforces, so a written
  // file is never refused as too large.
  return fs->ReplaceFileWithMode(path, EncodeCountCache(entries), 0600);
}

}  // namespace trigger
