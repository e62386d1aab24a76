// The plain record readers, kept as yardsticks for the fast one.
//
// ReadAlertRecordsPlain models the reader step by step: a buffer of at most
// 65,536 unconsumed bytes, splitAlerts as its rule, a read error taken as the
// end of the input, and a full buffer without a record skipped up to the next
// separator after its first byte. RecordsBySize says the same from the whole
// log at once: every record between two separators, or from the last one to
// the end, that is short enough.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace trigger {

// Every record the reader delivers, in order.
std::vector<std::string> ReadAlertRecordsPlain(platform::File& file);

// The records of `log` that the reader delivers: those followed by another
// of at most 65,528 bytes, the last one of at most 65,535 bytes (a log
// without any separator being one record).
std::vector<std::string> RecordsBySize(std::string_view log);

// The delivered alert records (those that begin with the separator: all but
// the one record of a log without any) that contain the module marker.
std::vector<std::string> ModuleRecordsPlain(platform::File& file);

// The fast reader's module records, collected, read in `block_size` blocks.
std::vector<std::string> ModuleRecordsFast(platform::File& file, size_t block_size);

// Counts as the trigger counts, over the plain reader: records with both
// markers, a timestamp, and a second strictly later than `after_seconds`.
uint64_t CountPlain(platform::File& file, int64_t after_seconds);

}  // namespace trigger
