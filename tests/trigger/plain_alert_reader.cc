#include "trigger/plain_alert_reader.h"

#include "platform/reader.h"
#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/ossec.h"

namespace trigger {

std::vector<std::string> ReadAlertRecordsPlain(platform::File& file) {
  std::vector<std::string> records;
  platform::Scanner scanner(file, splitAlerts);
  while (scanner.Scan()) records.emplace_back(scanner.Token());
  return records;
}

std::vector<std::string> ModuleRecordsPlain(platform::File& file) {
  std::vector<std::string> records = ReadAlertRecordsPlain(file);
  std::erase_if(records, [](const std::string& r) {
    return !r.starts_with(kAlertSeparator) || r.find(kModuleMarker) == std::string::npos;
  });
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
