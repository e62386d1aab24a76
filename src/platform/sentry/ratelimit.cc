#include "platform/sentry/ratelimit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace platform::sentry {
namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Non-negative seconds, integer or with a fraction; nullopt otherwise.
std::optional<Duration> ParseSeconds(std::string_view s) {
  s = Trim(s);
  double secs = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), secs, std::chars_format::fixed);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !(secs >= 0) || secs > 1e9) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

}  // namespace

std::optional<Duration> ParseRateLimitsForErrors(std::string_view header) {
  std::optional<Duration> longest;
  for (std::string_view group : Split(header, ',')) {
    const std::vector<std::string_view> fields = Split(Trim(group), ':');
    if (fields.size() < 2) continue;
    bool covers_errors = Trim(fields[1]).empty();
    for (std::string_view category : Split(fields[1], ';')) covers_errors |= Trim(category) == "error";
    if (!covers_errors) continue;
    const Duration wait = ParseSeconds(fields[0]).value_or(kDefaultRetryAfter);
    longest = std::max(longest.value_or(Duration::zero()), wait);
  }
  return longest;
}

Duration ParseRetryAfter(std::string_view header, Time now) {
  if (auto secs = ParseSeconds(header)) return *secs;
  const std::string text(Trim(header));
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return kDefaultRetryAfter;
  // A date past the clock's range (after 2262) is as far as the clock goes;
  // one before it (before 1677, or a year written with two digits) is long
  // past, and would overflow the conversion.
  const time_t seconds = timegm(&tm);
  constexpr time_t kEarliest = std::chrono::duration_cast<std::chrono::seconds>(Duration::min()).count();
  if (seconds <= kEarliest) return Duration::zero();
  constexpr time_t kLatest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  const Time at = seconds >= kLatest
                      ? Time::max()
                      : std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(seconds));
  // Checked before subtracting: a date some centuries back, though within
  // the clock's range, lies further from now than a Duration reaches.
  return at <= now ? Duration::zero() : at - now;
}

void RateLimiter::Update(long status, const std::optional<std::string>& retry_after,
                         const std::optional<std::string>& rate_limits, Time now) {
  std::optional<Duration> wait;
  if (rate_limits && !Trim(*rate_limits).empty()) {
    wait = ParseRateLimitsForErrors(*rate_limits);
  } else if (status == 429) {
    wait = retry_after ? ParseRetryAfter(*retry_after, now) : kDefaultRetryAfter;
  }
  if (wait) until_ = std::max(until_, *wait >= Time::max() - now ? Time::max() : now + *wait);
}

}  // namespace platform::sentry
