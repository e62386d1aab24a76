#pragma once

#include <cstdint>

namespace utils {

// Whether a process with this ID exists and this process may signal it
// (probed with signal 0). IDs of 0 or less, or beyond the range of process
// IDs, name no process.
bool ProcessExists(int64_t pid);

}  // namespace utils
