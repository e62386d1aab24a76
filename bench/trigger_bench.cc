// In-memory micro-benchmarks of the alert-log hot path: the marker search on
// a block that stays in cache, the whole reader over a log in memory (its
// reads are memcpy), and the timestamp parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "alert_log_generator.h"
#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/ossec.h"

namespace {

// The 64 MiB log is generated once with the default seed and shared by every benchmark; each
// benchmark calls this before its timed loop, so generation is never timed.
const std::string& Log() {
  static const std::string log = [] {
    alertgen::Options options;
    options.target_bytes = 64u << 20;
    std::string text;
    alertgen::Generate(options, [&](std::string_view chunk) { text += chunk; });
    return text;
  }();
  return log;
}

// Serves reads by copying from a string it references, so the string must outlive it; writes,
// locks and other calls do nothing and report success.
class StringFile final : public platform::File {
 public:
  explicit StringFile(const std::string& data) : data_(data) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    // pos_ never passes the string's end, so the subtraction cannot wrap; at the end Read returns
    // 0.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  platform::Status Write(std::string_view) override { return {}; }
  platform::Result<platform::FileInfo> Stat() override { return platform::FileInfo{}; }
  platform::Status Truncate(int64_t) override { return {}; }
  platform::Status Lock() override { return {}; }
  platform::Result<bool> TryLock() override { return true; }
  platform::Status Close() override { return {}; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

// The search variant comes from the benchmark argument; variants the processor does not offer are
// reported as skipped, not timed.
void BM_FindModuleMarker(benchmark::State& state) {
  const auto kind = static_cast<trigger::SearchKind>(state.range(0));
  const auto kinds = trigger::AvailableSearchKinds();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    state.SkipWithError("not offered by this processor");
    return;
  }
  // One read block from the start of the log, small enough to stay in cache across iterations.
  const std::string block = Log().substr(0, trigger::kReadBlockSize);
  for (auto _ : state) {
    size_t hits = 0;
    for (size_t pos = 0; (pos = trigger::FindModuleMarkerWith(kind, block.data(), pos, block.size())) !=
                         trigger::kNotFound;
         pos += 8) {
      ++hits;
    }
    // Keeps the hit count observable so the search loop is not removed.
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_FindModuleMarker)->DenseRange(0, 1)->ArgName("kind");

void BM_ReadModuleRecords(benchmark::State& state) {
  const std::string& log = Log();
  for (auto _ : state) {
    // A fresh file each iteration so every pass reads the whole log from offset 0.
    StringFile file(log);
    size_t records = 0;
    // The argument is the size passed to the reader, run at 64 KiB, 256 KiB and 1 MiB.
    trigger::ReadModuleRecords(file, [&](std::string_view) { ++records; }, static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ReadModuleRecords)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

// Copies the log in the same chunk size as a reader would, giving the cost of the reads alone for
// comparison with the full reader.
void BM_MemcpyOnly(benchmark::State& state) {
  const std::string& log = Log();
  std::string buf(static_cast<size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    for (size_t pos = 0; pos < log.size(); pos += buf.size()) {
      const size_t n = std::min(buf.size(), log.size() - pos);
      std::memcpy(buf.data(), log.data() + pos, n);
      // Forces each copy to be treated as visible, so the copies are not optimised away.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_MemcpyOnly)->Arg(256 << 10);

void BM_ParseAlertTimestamp(benchmark::State& state) {
  // A fixed rule-1010 record, so the parse cost does not depend on the generated log.
  const std::string record =
      "** Alert 1710237797.4132: - syslog,errors,service_availability,\n2024 Mar 12 10:03:17 web01->/var/log/messages\n"
      "Rule: 1010 (level 5) -> 'Process segfaulted.'\nMar 12 10:03:17 web01 kernel: php-fpm[23817]: segfault at 18 "
      "ip 00007f3b4c8a1d2e sp 00007ffc9f1e6b40 error 4 in zavik.so[7f3b4c883000+4a000]\n\n";
  for (auto _ : state) benchmark::DoNotOptimize(trigger::parseAlertTimestamp(record));
}
BENCHMARK(BM_ParseAlertTimestamp);

}  // namespace

BENCHMARK_MAIN();
