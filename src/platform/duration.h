// The duration text form used by options and messages: "48h0m0s", "1m30s",
// "2.5s", "300ms", "1.5µs", "-1h30m0s", "0s".
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform {

// Prints hours, minutes and seconds ("1h30m0s"), or ms/µs/ns below one
// second; zero is "0s", negative spans get a leading minus.
std::string FormatDuration(Duration d);

// Reads a signed sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, ms, s, m, h), or a bare 0. Overflow is an error.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace platform
