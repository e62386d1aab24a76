#include "trigger/plain_alert_reader.h"

#include <algorithm>
#include <cstring>

#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/ossec.h"

namespace trigger {

std::vector<std::string> ReadAlertRecordsPlain(platform::File& file) {
  std::vector<std::string> records;
  std::vector<char> buf(4096);
  size_t start = 0;
  size_t end = 0;
  bool at_eof = false;
  for (;;) {
    if (end > start || at_eof) {
      const SplitStep step = splitAlerts(std::string_view(buf.data() + start, end - start), at_eof);
      start += step.advance;
      if (step.record) {
        records.emplace_back(*step.record);
        continue;
      }
      if (at_eof) return records;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxUnconsumed) return records;  // the record is too long
      buf.resize(std::min(buf.size() * 2, kMaxUnconsumed));
    }
    auto n = file.Read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!n || *n == 0) {
      at_eof = true;
    } else {
      end += *n;
    }
  }
}

std::vector<std::string> ModuleRecordsPlain(platform::File& file) {
  std::vector<std::string> records = ReadAlertRecordsPlain(file);
  std::erase_if(records, [](const std::string& r) { return r.find(kModuleMarker) == std::string::npos; });
  return records;
}

std::vector<std::string> ModuleRecordsFast(platform::File& file, size_t block_size) {
  std::vector<std::string> records;
  ReadModuleRecords(file, [&](std::string_view r) { records.emplace_back(r); }, block_size);
  return records;
}

uint64_t CountPlain(platform::File& file, int64_t after_seconds) {
  uint64_t count = 0;
  for (const std::string& r : ReadAlertRecordsPlain(file)) {
    if (r.find(kRuleMarker) == std::string::npos || r.find(kModuleMarker) == std::string::npos) continue;
    auto at = parseAlertTimestamp(r);
    if (at && at->time_since_epoch().count() > after_seconds) ++count;
  }
  return count;
}

}  // namespace trigger
