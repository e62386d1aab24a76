// Writes realistic OSSEC alert logs for benchmarks and tests, and keeps its
// own account of which records the trigger must count.
//
// Records follow OSSEC's alerts.log layout: "** Alert <seconds>.<offset>:"
// (the number after the point is the byte offset of the record), a date and
// location line, the rule line and one or more log lines, then a blank line.
// Most records belong to ordinary rules (sshd, web, sudo, syslog, netstat,
// yum); a share are segfaults of the module under rule 1010 (counted), and
// another share are near misses: rule-1010 segfaults in other libraries, the
// module named under rules 550 and 1002, the package name without the ".so",
// rule 10100 without the module. A small part of the counted records are
// rule-10100 records whose text names the module: the rule marker is a plain
// substring, so they count as well. Times rise steadily from `start_seconds`
// to `start_seconds + span_seconds` over the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace alertgen {

struct Options {
  uint64_t seed = 1;
  uint64_t target_bytes = 10u << 20;  // stops at the first record end at or past it
  int64_t start_seconds = 1710201600;  // 2024-03-12 00:00:00 UTC
  int64_t span_seconds = 2 * 86400;
  double module_share = 0.001;     // of records: the module's segfaults
  double near_miss_share = 0.004;  // of records: near misses
};

struct Summary {
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t near_misses = 0;
  // Seconds of every record that carries both markers, in file order.
  std::vector<int64_t> module_alert_seconds;

  // Counted records dated strictly later than `after_seconds`.
  uint64_t ModuleAlertsAfter(int64_t after_seconds) const;
};

// Generates the log, handing it to `sink` in chunks of about 1 MiB.
Summary Generate(const Options& options, const std::function<void(std::string_view)>& sink);

}  // namespace alertgen
