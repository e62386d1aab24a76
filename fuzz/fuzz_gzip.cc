// The gzip path of the alert log: a compressed day file of OSSEC's as the
// trigger reads it, whatever its bytes.
//
// The first byte picks the size of the compressed file's reads and of the
// reader's buffer; the rest is the .gz file. Invariants: the reader gives
// the text that zlib inflates from the members one after another, and fails
// exactly when that ends in damaged or truncated data or there is no member,
// with the same text before the error at every read and buffer size; the
// day-file count over the .gz file is the count over that text; the .gz file
// counts for its day when the .log is missing, and is kept in the count cache
// only when it was read whole.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fakes/fake_fs.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "trigger/count_cache.h"
#include "trigger/day_files.h"
#include "trigger/memory_file.h"
#include "trigger/ossec.h"

namespace {

// More text than this is not compared: a few hundred bytes inflate to
// megabytes, and the reader's memory does not depend on it.
constexpr size_t kMaxText = 1 << 20;

struct Inflated {
  std::string text;
  bool ok = false;
  bool cut = false;  // stopped at kMaxText
};

// The whole file inflated at once, member after member.
Inflated InflateAll(std::string_view gz) {
  Inflated out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  size_t pos = 0;
  bool any_member = false;
  char buf[16384];
  for (;;) {
    if (pos == gz.size()) {
      out.ok = any_member;
      break;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + pos));
    z.avail_in = static_cast<uInt>(gz.size() - pos);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.text.append(buf, sizeof buf - z.avail_out);
      if (out.text.size() > kMaxText) {
        out.cut = true;
        inflateEnd(&z);
        return out;
      }
      // No progress with all the input given: the member is cut short.
      if (rc == Z_BUF_ERROR) break;
    }
    if (rc != Z_STREAM_END) break;
    any_member = true;
    pos = gz.size() - z.avail_in;
    inflateReset(&z);
  }
  inflateEnd(&z);
  return out;
}

// Everything the reader gives in reads of `buffer` bytes, and whether it
// ended in an error.
Inflated ReadAll(const std::string& gz, size_t max_read, size_t buffer) {
  Inflated out;
  auto reader = platform::NewGzipReader(std::make_unique<trigger::MemoryFile>(gz, max_read), "day.log.gz");
  std::string buf(buffer, '\0');
  for (;;) {
    const auto n = reader->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      FUZZ_CHECK(n.error().Message().starts_with("read day.log.gz: "));
      return out;
    }
    if (*n == 0) {
      out.ok = true;
      return out;
    }
    FUZZ_CHECK(*n <= buffer);
    out.text.append(buf.data(), *n);
    if (out.text.size() > kMaxText) {
      out.cut = true;
      return out;
    }
  }
}

constexpr int64_t kWindowStart = 1710200000;

void CheckCount(const std::string& gz, const Inflated& expected, size_t max_read) {
  trigger::MemoryFile plain(expected.text);
  const trigger::DayFileAlerts want = trigger::ReadDayFileAlerts(plain, kWindowStart);
  auto reader = platform::NewGzipReader(std::make_unique<trigger::MemoryFile>(gz, max_read), "day.log.gz");
  const trigger::DayFileAlerts got = trigger::ReadDayFileAlerts(*reader, kWindowStart);
  FUZZ_CHECK(got.in_window == want.in_window);
  FUZZ_CHECK(got.seconds == want.seconds);
  FUZZ_CHECK(got.complete == want.complete);
  FUZZ_CHECK(static_cast<bool>(got.read_error) == !expected.ok);

  // The same through the day-file lookup: only the .gz is there. What it
  // holds is kept for later runs only when it was read whole, to its end.
  fakes::FakeFileSystem fake;
  const trigger::Day day{std::chrono::year(2024), std::chrono::March, std::chrono::day(11)};
  const std::string path = trigger::DayFilePath("/var/ossec/logs/alerts", day) + ".gz";
  fake.AddFile(path, gz);
  trigger::fs = &fake;
  trigger::CountCache cache;
  FUZZ_CHECK(trigger::CountDayFiles("/var/ossec/logs/alerts", {day}, kWindowStart, std::nullopt, cache) ==
             want.in_window);
  const std::vector<trigger::CachedDayFile> kept = cache.Entries();
  if (!expected.ok || !want.complete) {
    FUZZ_CHECK(kept.empty());
    return;
  }
  FUZZ_CHECK(kept.size() == 1);
  FUZZ_CHECK(kept[0].key == trigger::KeyOf(*fake.Stat(path)));
  FUZZ_CHECK(kept[0].seconds == want.seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    platform::SetLogSink(nullptr);
    return true;
  }();
  static_cast<void>(quiet);
  static constexpr size_t kReadSizes[] = {trigger::MemoryFile::kNever, 1, 7, 4096};
  static constexpr size_t kBuffers[] = {65536, 1, 13, 4096};
  const size_t max_read = kReadSizes[data[0] & 3];
  const size_t buffer = kBuffers[(data[0] >> 2) & 3];
  const std::string gz(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Inflated expected = InflateAll(gz);
  // Reads of a byte at a time over megabytes teach nothing new.
  const bool small = expected.text.size() < 65536;
  const Inflated got = ReadAll(gz, small ? max_read : trigger::MemoryFile::kNever, small ? buffer : 65536);
  if (expected.cut || got.cut) {
    const size_t both = std::min(got.text.size(), expected.text.size());
    FUZZ_CHECK(got.text.compare(0, both, expected.text, 0, both) == 0);
    return 0;
  }
  FUZZ_CHECK(got.ok == expected.ok);
  FUZZ_CHECK(got.text == expected.text);
  CheckCount(gz, expected, small ? max_read : trigger::MemoryFile::kNever);
  return 0;
}
