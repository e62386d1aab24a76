/*
 * Converts between Duration and its text form. FormatDuration fills a fixed buffer from the end
 * backwards: suffix, then fraction and integer digits, then the sign. ParseDuration reads repeated
 * number-and-unit groups and sums them in unsigned nanoseconds capped at 2^63. It applies the sign
 * last, and any malformed or overflowing input becomes a "time:" error that quotes the whole text.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>

namespace platform {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Writes the fraction v/10^prec into buf ending at w, dropping trailing zeros.
// Returns the new start position and the integer part.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t& integer) {
  // Zeros are skipped until the first non-zero digit; after that every digit is written. Example:
  // v = 1500000000 with prec 9 writes ".5" and leaves integer 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  integer = v;
  return w;
}

size_t FormatInteger(char* buf, size_t w, uint64_t v) {
  // Zero still needs one digit, because the loop below writes none for it.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Three spellings mean microseconds: ASCII "us", the micro sign and the Greek mu. A unit must
// match one name exactly.
constexpr Unit kUnits[] = {
    {"ns", kNanosecond}, {"us", kMicrosecond}, {"\u00b5s", kMicrosecond}, {"\u03bcs", kMicrosecond},
    {"ms", kMillisecond}, {"s", kSecond},      {"m", kMinute},            {"h", kHour},
};

Error InvalidDuration(std::string_view text) {
  return Errorf("time: invalid duration %q", {text});
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, for the most negative value, is "-2562047h47m16.854775808s", which is 25
  // bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating the most negative value overflows; unsigned arithmetic wraps
  // to the right magnitude.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second, the unit keeps the integer part under 1000: 1500000 ns gives "1.5ms", 1500
  // ns gives "1.5µs" and 15 ns gives "15ns".
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u < kMicrosecond) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t integer = 0;
    w = FormatFraction(buf, w, u, prec, integer);
    w = FormatInteger(buf, w, integer);
  } else {
    buf[--w] = 's';
    uint64_t integer = 0;
    w = FormatFraction(buf, w, u, 9, integer);
    // From here u counts whole seconds, split into seconds, minutes and uncapped hours: 5400 s
    // gives "1h30m0s".
    u = integer;
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return std::unexpected(InvalidDuration(orig));

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) {
      return std::unexpected(InvalidDuration(orig));
    }
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The first check keeps v*10 from wrapping; the second caps v at 2^63, the magnitude of the
      // most negative Duration.
      if (v > (std::numeric_limits<uint64_t>::max() >> 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > (uint64_t{1} << 63)) overflow = true;
    }
    if (overflow) return std::unexpected(InvalidDuration(orig));
    const bool pre = i > 0;
    text.remove_prefix(i);

    // Fraction part: keep as many digits as fit, ignore the rest.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t k = 0;
      bool fraction_overflow = false;
      for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        // Fraction digits that no longer fit are read and dropped, and scale stops growing with f,
        // so precision is lost instead of the parse failing.
        if (fraction_overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          fraction_overflow = true;
          continue;
        }
        const uint64_t next = f * 10 + static_cast<uint64_t>(text[k] - '0');
        if (next > (uint64_t{1} << 63)) {
          fraction_overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = k > 0;
      text.remove_prefix(k);
    }
    // A number needs digits on at least one side of the point: "5s", ".5s" and "5.s" pass, while
    // ".s" fails.
    if (!pre && !post) return std::unexpected(InvalidDuration(orig));

    // Unit.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(Errorf("time: missing unit in duration %q", {orig}));
    const std::string_view unit_name = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = candidate.nanos;
    }
    if (unit == 0) {
      return std::unexpected(Errorf("time: unknown unit %q in duration %q", {unit_name, orig}));
    }
    // For hours the bound is 2^63 / 3.6e12, which is 2562047, so "2562048h" fails.
    if (v > (uint64_t{1} << 63) / unit) return std::unexpected(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // Float64 is enough here: the fraction only adds less than one unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return std::unexpected(InvalidDuration(orig));
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return std::unexpected(InvalidDuration(orig));
  }
  // A total of exactly 2^63 is accepted only when negative, where 0 - 2^63 wraps to the minimum
  // int64.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(InvalidDuration(orig));
  }
  return Duration(static_cast<int64_t>(total));
}

}  // namespace platform
