// The alert-log record reader, as the counting loop sees it.
//
// Records are cut at every alert separator as splitAlerts cuts them. A
// reader with at most 65,536 bytes of unconsumed input can hold a record
// followed by another only when it fits there together with the next
// separator (65,528 bytes), and the last record only when it is at most
// 65,535 bytes long. A record longer than that is skipped, and reading goes
// on at the next separator; bytes before the first separator are skipped
// the same way, so they never cost the first record its place. A read error
// is taken as the end of the input.
//
// Only records that contain the module marker are of interest, and the marker
// is rare, so the reader reads large blocks, searches each block once for the
// marker and locates a record's bounds only around a hit. The size limits are
// proved by separators found about 32 KiB apart, not by locating every
// separator. Memory is the block plus 65,536 bytes, whatever the size of the
// log.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/fs.h"
#include "platform/reader.h"

namespace trigger {

// The most input the record reader holds unconsumed: the shared reader's.
inline constexpr size_t kMaxUnconsumed = platform::kMaxTokenSize;
inline constexpr size_t kReadBlockSize = 256 * 1024;

// Reads `file` from where it stands to its end and calls `visit`, in file
// order, with every delivered record that begins with the separator and
// contains the module marker; the record ends before the next separator. (A
// log without any separator is one record that is no alert: never handed
// over.) The view is valid only during the call. `block_size` is the size of
// each read. Gives the read error that ended the input, or none.
platform::Error ReadModuleRecords(platform::File& file, const std::function<void(std::string_view)>& visit,
                                  size_t block_size = kReadBlockSize);

}  // namespace trigger
