#include "platform/text.h"

#include <charconv>

namespace platform {

namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsUnicodeSpace(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the start of `s`, or 0.
size_t LeadingSpace(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (IsAsciiSpace(b0)) return 1;
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
    const char32_t cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(s[2]) & 0x3Fu);
    const bool continuation = (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80 &&
                              (static_cast<unsigned char>(s[2]) & 0xC0) == 0x80;
    return continuation && IsUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  const size_t n = s.size();
  if (IsAsciiSpace(static_cast<unsigned char>(s[n - 1]))) return 1;
  for (size_t len : {2u, 3u}) {
    if (n >= len && LeadingSpace(s.substr(n - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const size_t n = LeadingSpace(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const size_t n = TrailingSpace(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t space = LeadingSpace(text.substr(i));
    if (space == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
    start = std::string_view::npos;
    i += space;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

namespace {

enum class Int64Syntax { kOk, kInvalid, kOutOfRange };

Int64Syntax ScanInt64(std::string_view text, int64_t& value) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (negative || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return Int64Syntax::kInvalid;
  // from_chars takes a minus sign but no plus sign.
  const char* first = negative ? digits.data() - 1 : digits.data();
  if (std::from_chars(first, digits.data() + digits.size(), value).ec != std::errc()) return Int64Syntax::kOutOfRange;
  return Int64Syntax::kOk;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  switch (ScanInt64(text, value)) {
    case Int64Syntax::kInvalid:
      return std::unexpected(Errorf("parsing %q: invalid syntax", {text}));
    case Int64Syntax::kOutOfRange:
      return std::unexpected(Errorf("parsing %q: value out of range", {text}));
    case Int64Syntax::kOk:
      break;
  }
  return value;
}

std::optional<int64_t> TryParseInt64(std::string_view text) {
  int64_t value = 0;
  if (ScanInt64(text, value) != Int64Syntax::kOk) return std::nullopt;
  return value;
}

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The marker's length depends on the count, which depends on the cut:
  // one more pass settles it, since the count shrinks by at most a digit.
  std::string marker;
  size_t keep = 0;
  for (size_t markerSize = 0;;) {
    keep = limit > markerSize ? limit - markerSize : 0;
    // Back to a character boundary: never keep half a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
    marker = " [" + std::to_string(text.size() - keep) + " bytes cut]";
    if (marker.size() <= markerSize || keep == 0) break;
    markerSize = marker.size();
  }
  std::string out(text.substr(0, keep));
  if (out.size() + marker.size() <= limit) out += marker;
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace platform
