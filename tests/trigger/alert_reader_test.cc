// The fast record reader against the plain one: on every input both must
// deliver the same module records, in the same order, and stop at the same
// place.
#include "trigger/alert_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alert_log_generator.h"
#include "trigger/alert_search.h"
#include "trigger/memory_file.h"
#include "trigger/plain_alert_reader.h"

namespace trigger {
namespace {

std::vector<std::string> Plain(const std::string& log, size_t fail_at = MemoryFile::kNever) {
  MemoryFile file(log, MemoryFile::kNever, fail_at);
  return ModuleRecordsPlain(file);
}

std::vector<std::string> Fast(const std::string& log, size_t block_size, size_t max_read = MemoryFile::kNever,
                              size_t fail_at = MemoryFile::kNever) {
  MemoryFile file(log, max_read, fail_at);
  return ModuleRecordsFast(file, block_size);
}

// Compares the two readers with every block size given, and the plain one
// with the records cut from the whole log.
void ExpectSameRecords(const std::string& log, const std::vector<size_t>& block_sizes) {
  MemoryFile whole(log);
  ASSERT_EQ(ReadAlertRecordsPlain(whole), RecordsBySize(log));
  const std::vector<std::string> expected = Plain(log);
  for (const size_t block : block_sizes) {
    const std::vector<std::string> got = Fast(log, block);
    ASSERT_EQ(got.size(), expected.size()) << "block " << block;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "block " << block << " record " << i;
  }
}

// A record of exactly `size` bytes (at least 40), carrying `markers` after
// its header and filler after that.
std::string Record(size_t size, std::string_view markers = "Rule: 1010 zavik.so") {
  std::string r = "** Alert 1710237797.0: ";
  r += markers;
  r += '\n';
  if (r.size() > size) r.resize(size);
  r.append(size - r.size(), 'x');
  return r;
}

// Logs of random pieces: separators, their near misses, both markers and
// their near misses, headers, newlines and filler runs, a few of them close
// to the record size limits so that a record is skipped now and then.
std::string RandomLog(std::mt19937_64& rng, size_t pieces) {
  static const std::string_view kPieces[] = {
      "** Alert ", "** Alert 1710237797.4132: ", "** Alert 12:", "** Alert", "** alert", "** Aler", "* Alert",
      "**Alert",   "*** Alert",                  "zavik.so",     "zavik.s",  "avik.so",  "Rule: 1010", "Rule: 101",
      "\n",        "\n\n",                       " ",            "*",        "z",        "** Alert 12.:"};
  std::string log;
  for (size_t i = 0; i < pieces; ++i) {
    const uint64_t roll = rng() % 100;
    if (roll < 70) {
      log += kPieces[rng() % std::size(kPieces)];
    } else if (roll < 98) {
      log.append(rng() % 400, 'x');
    } else {
      // A run near a limit, measured from the last separator so far.
      const size_t last = log.rfind(kAlertSeparator);
      const size_t since = last == std::string::npos ? log.size() : log.size() - last;
      const size_t target = kMaxUnconsumed - 10 + rng() % 20 + (rng() % 2 == 0 ? 0 : kMaxUnconsumed / 2);
      if (target > since) log.append(target - since, 'x');
    }
  }
  return log;
}

TEST(AlertReaderTest, MatchesPlainReaderOnEdgeLogs) {
  const std::string kLogs[] = {
      "",
      "zavik.so",
      "no separator at all, zavik.so and Rule: 1010\n",
      "** alert 1: zavik.so\n** aLERT 2: zavik.so\n",
      "text in front zavik.so\n** Alert 1: zavik.so\n",
      "text in front\n** Alert 1: x\n** Alert 2: zavik.so",
      "** Alert** Alert",
      "** Alertzavik.so** Alert",
      "** Alert 1: zavik.so zavik.so\n** Alert 2: zavik.sozavik.so",
      std::string(kMaxUnconsumed - 1, 'x') + "zavik.so",
      std::string(kMaxUnconsumed - 9, 'x') + "** Alert zavik.so",
  };
  for (const std::string& log : kLogs) {
    SCOPED_TRACE(log.substr(0, 60));
    ExpectSameRecords(log, {1, 8, 4096, kReadBlockSize});
  }
}

TEST(AlertReaderTest, MatchesPlainReaderOnRandomLogs) {
  std::mt19937_64 rng(20240312);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const std::string log = RandomLog(rng, 20 + rng() % 400);
    std::vector<size_t> blocks = {64, 4096, 65536, kReadBlockSize};
    if (log.size() < 20000) blocks.insert(blocks.end(), {1, 7, 8, 9});
    ExpectSameRecords(log, blocks);
  }
}

// Records of sizes at and around the limits, in random order, with bytes in
// front of the first separator now and then.
TEST(AlertReaderTest, MatchesPlainReaderAtTheSizeLimits) {
  const size_t kSizes[] = {40,    300,   32760, 32768, 65520, 65527, 65528,
                           65529, 65534, 65535, 65536, 65537, 70000};
  const size_t kPrefixes[] = {0, 0, 0, 1, 100, 65519, 65528, 65536, 70000};
  std::mt19937_64 rng(65536);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string log(kPrefixes[rng() % std::size(kPrefixes)], 'p');
    const size_t count = 1 + rng() % 6;
    for (size_t i = 0; i < count; ++i) {
      const size_t size = rng() % 3 == 0 ? kSizes[rng() % std::size(kSizes)] : 40 + rng() % 500;
      log += Record(size, rng() % 4 == 0 ? "Rule: 5716" : "Rule: 1010 zavik.so");
    }
    ExpectSameRecords(log, {13, 4096, 65536, kReadBlockSize});
  }
}

// Separators and markers standing across a block boundary at every offset.
TEST(AlertReaderTest, MatchesPlainReaderAcrossBlockBoundaries) {
  for (const size_t block : {64u, 4096u}) {
    for (size_t first = block - 40; first <= block + 10; ++first) {
      // The second record's separator and the first one's trailing marker
      // cross the boundary at every offset as `first` moves.
      std::string log = Record(first - 8, "Rule: 1010") + "zavik.so" + Record(50) + Record(60, "none");
      SCOPED_TRACE(log.size());
      ExpectSameRecords(log, {block});
      ASSERT_EQ(Fast(log, block).size(), 2u);
    }
  }
}

TEST(AlertReaderTest, ShortReadsAndReadErrorsEndTheInputAlike) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string log = RandomLog(rng, 50 + rng() % 300);
    const size_t fail_at = rng() % (log.size() + 1);
    const std::vector<std::string> expected = Plain(log, fail_at);
    // A read error is the end of the input: the same as the file cut there.
    ASSERT_EQ(expected, Plain(log.substr(0, fail_at)));
    ASSERT_EQ(Fast(log, kReadBlockSize, MemoryFile::kNever, fail_at), expected);
    ASSERT_EQ(Fast(log, kReadBlockSize, 1 + rng() % 5000, fail_at), expected);
    ASSERT_EQ(Fast(log, 4096, 1 + rng() % 300), Plain(log));
  }
}

TEST(AlertReaderTest, MatchesPlainReaderOnGeneratedLogs) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    alertgen::Options options;
    options.seed = seed;
    options.target_bytes = 2u << 20;
    options.module_share = 0.02;
    options.near_miss_share = 0.05;
    std::string log;
    const alertgen::Summary summary = alertgen::Generate(options, [&](std::string_view chunk) { log += chunk; });
    ASSERT_EQ(log.size(), summary.bytes);
    const std::vector<std::string> expected = Plain(log);
    // Every module record: the counted ones and the near misses that name it.
    ASSERT_GT(expected.size(), summary.module_alert_seconds.size());
    ExpectSameRecords(log, {100, 4096, kReadBlockSize});
  }
}

}  // namespace
}  // namespace trigger
