// Writes a generated alert log and prints how many records the trigger must
// count: in all, and after each time given with --after.
//
//   gen_alert_log --out PATH [--size 1G] [--seed N] [--start SECONDS]
//                 [--span SECONDS] [--module-share X] [--near-miss-share X]
//                 [--after SECONDS]...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alert_log_generator.h"

namespace {

// Exits with status 2 for any command-line error, after printing the reason and the usage line.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "gen_alert_log: %s\nusage: gen_alert_log --out PATH [--size 1G] [--seed N] [--start SECONDS] "
               "[--span SECONDS] [--module-share X] [--near-miss-share X] [--after SECONDS]...\n",
               why);
  std::exit(2);
}

// Base-10 count with an optional binary suffix: "1G" gives 1073741824 and "10M" gives 10485760.
// Text with no digits, or any other suffix, is rejected.
uint64_t ParseSize(std::string_view text) {
  char* end = nullptr;
  const std::string s(text);
  const unsigned long long n = std::strtoull(s.c_str(), &end, 10);
  uint64_t scale = 1;
  const std::string_view suffix(end);
  if (suffix == "K" || suffix == "KiB") {
    scale = 1ull << 10;
  } else if (suffix == "M" || suffix == "MiB") {
    scale = 1ull << 20;
  } else if (suffix == "G" || suffix == "GiB") {
    scale = 1ull << 30;
  } else if (!suffix.empty() || end == s.c_str()) {
    Usage("bad size");
  }
  return n * scale;
}

}  // namespace

int main(int argc, char** argv) {
  alertgen::Options options;
  // The command's default is 1 GiB, larger than the library's own default target.
  options.target_bytes = 1ull << 30;
  std::string out;
  std::vector<int64_t> afters;
  // Every flag takes a value, so arguments are consumed in pairs and a flag in last position is
  // rejected.
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    const char* value = argv[++i];
    if (flag == "--out") {
      out = value;
    } else if (flag == "--size") {
      options.target_bytes = ParseSize(value);
    } else if (flag == "--seed") {
      // No end pointer is checked, so text that is not a number reads as 0 here and in the numeric
      // flags below.
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--start") {
      options.start_seconds = std::strtoll(value, nullptr, 10);
    } else if (flag == "--span") {
      options.span_seconds = std::strtoll(value, nullptr, 10);
    } else if (flag == "--module-share") {
      options.module_share = std::strtod(value, nullptr);
    } else if (flag == "--near-miss-share") {
      options.near_miss_share = std::strtod(value, nullptr);
    } else if (flag == "--after") {
      // Repeatable; each value gets its own line of output after the totals.
      afters.push_back(std::strtoll(value, nullptr, 10));
    } else {
      Usage("unknown option");
    }
  }
  if (out.empty()) Usage("--out is required");

  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gen_alert_log: %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  bool failed = false;
  // After a failed write the remaining chunks are skipped, but generation still runs to the end so
  // the summary is complete.
  const alertgen::Summary summary = alertgen::Generate(options, [&](std::string_view chunk) {
    if (!failed && std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) failed = true;
  });
  // fclose is checked as well because buffered data is only written out at close and can fail
  // there.
  if (std::fclose(f) != 0 || failed) {
    std::fprintf(stderr, "gen_alert_log: writing %s failed\n", out.c_str());
    return 1;
  }
  // The module count is the number of stored times, printed with %zu to match the vector's size
  // type.
  std::printf("bytes %llu\nrecords %llu\nnear misses %llu\nmodule alerts %zu\n",
              static_cast<unsigned long long>(summary.bytes), static_cast<unsigned long long>(summary.records),
              static_cast<unsigned long long>(summary.near_misses), summary.module_alert_seconds.size());
  // Each cutoff is counted strictly after the given second, in the order the flags appeared.
  for (const int64_t after : afters) {
    std::printf("module alerts after %lld: %llu\n", static_cast<long long>(after),
                static_cast<unsigned long long>(summary.ModuleAlertsAfter(after)));
  }
  return 0;
}
