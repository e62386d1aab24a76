// The plain record reader, kept as the yardstick for the fast one: the shared
// platform::Scanner (a buffer that grows from 4,096 to 65,536 bytes, a full
// buffer without a record ending the reading, a read error taken as the end)
// with splitAlerts as its rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace trigger {

// Every record the reader delivers, in order.
std::vector<std::string> ReadAlertRecordsPlain(platform::File& file);

// The delivered alert records (those that begin with the separator: all but
// the one record of a log without any) that contain the module marker.
std::vector<std::string> ModuleRecordsPlain(platform::File& file);

// The fast reader's module records, collected, read in `block_size` blocks.
std::vector<std::string> ModuleRecordsFast(platform::File& file, size_t block_size);

// Counts as the trigger counts, over the plain reader: records with both
// markers, a timestamp, and a second strictly later than `after_seconds`.
uint64_t CountPlain(platform::File& file, int64_t after_seconds);

}  // namespace trigger
