// Small text helpers shared by the parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// Drops white space from both ends: ASCII space, \t \n \v \f \r and the
// Unicode white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view text);

// The pieces of `text` between runs of that same white space.
std::vector<std::string_view> Fields(std::string_view text);

// A signed 64-bit decimal: an optional sign, then digits only. Errors:
// "parsing %q: invalid syntax", "parsing %q: value out of range".
Result<int64_t> ParseInt64(std::string_view text);
// The same without the error, for callers that would drop it: nothing is
// copied or formatted from `text`.
std::optional<int64_t> TryParseInt64(std::string_view text);

// `text` when it fits in `limit` bytes; otherwise its start, cut at a
// character boundary, followed by " [%d bytes cut]" with the number of
// bytes left out, the whole within `limit` bytes.
std::string CutText(std::string_view text, size_t limit);

// ASCII letters to lower case; other bytes unchanged.
std::string ToLowerAscii(std::string_view text);

}  // namespace platform
