#include "platform/text.h"

#include <algorithm>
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

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

namespace {

// The pieces a text is cut between: a UTF-8 character, or one byte that
// starts none.
size_t UnitLength(std::string_view s) { return std::max<size_t>(1, Utf8SequenceLength(s)); }

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Where `render` turns each unit of `text` into its output, the output when
// it fits in `limit` bytes; otherwise the output of a head and a tail of
// units, about half each, around " [%d bytes cut] " with the number of
// bytes of `text` left out, the whole within `limit`. Every unit's output is
// at least as long as the unit, so only the first and the last `limit`
// bytes of `text` are ever rendered.
template <class Render>
std::string CutRendered(std::string_view text, size_t limit, Render render) {
  std::string piece;
  const auto output = [&](std::string_view unit) -> const std::string& {
    piece.clear();
    render(piece, unit);
    return piece;
  };
  if (text.size() <= limit) {
    std::string whole;
    for (size_t i = 0; i < text.size();) {
      const size_t n = UnitLength(text.substr(i));
      whole += output(text.substr(i, n));
      i += n;
    }
    if (whole.size() <= limit) return whole;
  }
  // The marker's length depends on the count, which depends on the cut:
  // each pass reserves the last marker's length, until it no longer grows.
  std::string head, tail, marker;
  for (size_t reserved = 0;;) {
    const size_t avail = limit > reserved ? limit - reserved : 0;
    head.clear();
    size_t head_end = 0;
    while (head_end < text.size()) {
      const size_t n = UnitLength(text.substr(head_end));
      const std::string& out = output(text.substr(head_end, n));
      if (head.size() + out.size() > avail / 2) break;
      head += out;
      head_end += n;
    }
    // The tail's units, found from a unit boundary early enough: a byte that
    // does not continue a character always starts a unit.
    const size_t budget = avail - head.size();
    size_t from = text.size() - std::min(text.size() - head_end, budget);
    while (from < text.size() && IsContinuation(text[from])) ++from;
    std::vector<size_t> starts, sizes;
    size_t total = 0;
    for (size_t i = from; i < text.size();) {
      const size_t n = UnitLength(text.substr(i));
      starts.push_back(i);
      sizes.push_back(output(text.substr(i, n)).size());
      total += sizes.back();
      i += n;
    }
    size_t first = 0;
    while (total > budget) total -= sizes[first++];
    const size_t tail_start = first < starts.size() ? starts[first] : text.size();
    tail.clear();
    for (size_t k = first; k < starts.size(); ++k) {
      const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
      tail += output(text.substr(starts[k], end - starts[k]));
    }
    marker = " [" + std::to_string(tail_start - head_end) + " bytes cut] ";
    if (marker.size() <= reserved) break;
    if (marker.size() > limit) {
      // No room for the marker: the head alone.
      head.clear();
      for (size_t i = 0; i < text.size();) {
        const size_t n = UnitLength(text.substr(i));
        const std::string& out = output(text.substr(i, n));
        if (head.size() + out.size() > limit) break;
        head += out;
        i += n;
      }
      return head;
    }
    reserved = marker.size();
  }
  return head + marker + tail;
}

}  // namespace

namespace {

// Appends the escaped form of one unit (see OneLine).
void AppendEscaped(std::string& out, std::string_view unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(unit[0]);
  if (unit.size() == 1 && byte >= 0x20 && byte != 0x7f && byte < 0x80) {
    out += unit[0];
    return;
  }
  if (unit.size() == 1) {
    switch (byte) {
      case '\t': out += '\t'; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\a': out += "\\a"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\v': out += "\\v"; return;
      default:  // another C0 control, DEL, or a byte that is not UTF-8
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
        return;
    }
  }
  const auto second = static_cast<unsigned char>(unit[1]);
  if (byte == 0xc2 && second < 0xa0) {  // U+0080 to U+009F
    out += "\\u00";
    out += kHex[second >> 4];
    out += kHex[second & 0x0f];
    return;
  }
  out.append(unit);
}

}  // namespace

std::string OneLine(std::string_view text, size_t limit) { return CutRendered(text, limit, AppendEscaped); }

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return CutRendered(text, limit, [](std::string& out, std::string_view unit) { out.append(unit); });
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace platform
