// Rate limits that the service announces in its answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/errors.h"

namespace platform::sentry {

// Taken when the service says "too many requests" without saying how long.
inline constexpr Duration kDefaultRetryAfter = std::chrono::seconds(60);

// How long an X-Sentry-Rate-Limits value forbids error events: the longest
// of its groups ("<seconds>:<categories>:<scope>[:...]", comma-separated)
// whose category list is empty (all) or names "error". nullopt when no
// group covers errors.
std::optional<Duration> ParseRateLimitsForErrors(std::string_view header);

// How long a Retry-After value asks to wait: seconds, or an HTTP date
// relative to `now`; kDefaultRetryAfter when it is neither.
Duration ParseRetryAfter(std::string_view header, Time now);

// The announced end of the limit on error events.
class RateLimiter {
 public:
  // Takes the limits of one answer: its HTTP status and the values of its
  // Retry-After and X-Sentry-Rate-Limits headers (nullopt when absent).
  // A non-empty X-Sentry-Rate-Limits counts on any answer and takes precedence; a 429
  // without it is limited by Retry-After, or by kDefaultRetryAfter.
  void Update(long status, const std::optional<std::string>& retry_after,
              const std::optional<std::string>& rate_limits, Time now);
  // True while an announced limit on error events lasts.
  bool IsLimited(Time now) const { return now < until_; }

 private:
  Time until_{};
};

}  // namespace platform::sentry
