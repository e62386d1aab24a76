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

// `text` when it fits in `limit` bytes; otherwise its head and its tail,
// about half each and cut at character boundaries, around " [%d bytes cut] "
// with the number of bytes left out, the whole within `limit` bytes. The
// tail is kept because a failed tool's last lines and exit status, where the
// diagnosis is, stand at the end of its error.
std::string CutText(std::string_view text, size_t limit);

// `text` made fit to be written as one line to a terminal or a log: each
// control character but tab (C0, DEL, and U+0080 to U+009F) is shown as an
// escape (\n \r \a \b \f \v, else \xNN or \u00NN), and so is each byte
// that is not part of UTF-8 (\xNN); the result is then cut like CutText,
// head and tail, to `limit` bytes, never inside an escape. The count of the
// marker is of bytes of `text`. Only the first and last `limit` bytes of
// a longer `text` are looked at, so a 50 MB line costs what a short one does.
std::string OneLine(std::string_view text, size_t limit);

// Length of the valid UTF-8 sequence at the start of `s` (no overlong
// forms, surrogates or code points past U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view s);

// ASCII letters to lower case; other bytes unchanged.
std::string ToLowerAscii(std::string_view text);

}  // namespace platform
