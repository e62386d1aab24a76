// The clock seam: packages that read the time hold a `now` handle of this
// type, the system clock by default, so tests can fix the time.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<Time()>;

inline Time SystemNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace platform
