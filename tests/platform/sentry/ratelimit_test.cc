#include "platform/sentry/ratelimit.h"

#include <gtest/gtest.h>

namespace platform::sentry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SentryRateLimitTest, ReadsTheGroupsThatCoverErrors) {
  struct Case {
    const char* header;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"60:error:key", seconds(60)},
      {"60::organization", seconds(60)},
      {"60:transaction:key", std::nullopt},
      {"60:transaction:key, 2700:default;error;security:organization", seconds(2700)},
      {"2700:default;error;security:organization:quota_exceeded:extra", seconds(2700)},
      {" 10 : error : key ", seconds(10)},
      {"1.5:error:key", milliseconds(1500)},
      {"30:error:key, 90::organization", seconds(90)},
      {"90:error:key,30:error:key", seconds(90)},
      {"x:error:key", kDefaultRetryAfter},
      {"60:errors:key", std::nullopt},
      {"60:default:key", std::nullopt},
      {"60", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ParseRateLimitsForErrors(c.header), c.want);
  }
}

TEST(SentryRateLimitTest, ReadsRetryAfterAsSecondsOrDate) {
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(1700000000));
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  EXPECT_EQ(ParseRetryAfter("120", now), seconds(120));
  EXPECT_EQ(ParseRetryAfter(" 2.5 ", now), milliseconds(2500));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:15:20 GMT", now), seconds(120));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), Duration::zero());
  EXPECT_EQ(ParseRetryAfter("soon", now), kDefaultRetryAfter);
  EXPECT_EQ(ParseRetryAfter("-5", now), kDefaultRetryAfter);
  EXPECT_EQ(ParseRetryAfter("", now), kDefaultRetryAfter);
}

TEST(SentryRateLimitTest, ADateBeyondTheClocksRangeLimitsAsFarAsTheClockGoes) {
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(1700000000));
  for (const char* date : {"Sat, 01 Jan 2300 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(ParseRetryAfter(date, now), Time::max() - now);
    RateLimiter limiter;
    limiter.Update(429, std::string(date), std::nullopt, now);
    EXPECT_TRUE(limiter.IsLimited(now + std::chrono::hours(24 * 365 * 200)));
  }
}

TEST(SentryRateLimitTest, ADateBeforeTheClocksRangeIsPast) {
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(1700000000));
  // Converted to nanoseconds without a check, the year 271 wraps to 2024;
  // subtracted from now without one, the year 1714 wraps to a limit of
  // centuries.
  for (const char* date : {"Thu, 01 Jan 0271 00:00:00 GMT", "Wed, 21 Oct 25 07:28:00 GMT",
                           "Tue, 21 Sep 1677 00:12:43 GMT", "Wed, 21 Sep 1677 00:12:44 GMT",
                           "Sun, 21 Oct 1714 07:28:00 GMT", "Wed, 21 Oct 1730 07:28:00 GMT"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(ParseRetryAfter(date, now), Duration::zero());
    RateLimiter limiter;
    limiter.Update(429, std::string(date), std::nullopt, now);
    EXPECT_FALSE(limiter.IsLimited(now));
  }
}

TEST(SentryRateLimitTest, LimiterFollowsTheAnswers) {
  const Time t0 = Time(seconds(1000));
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> retry_after;
    std::optional<std::string> rate_limits;
    std::optional<Duration> limited_for;  // nullopt: not limited
  };
  const Case cases[] = {
      {"200 plain", 200, std::nullopt, std::nullopt, std::nullopt},
      {"500", 500, std::nullopt, std::nullopt, std::nullopt},
      {"429 bare", 429, std::nullopt, std::nullopt, seconds(60)},
      {"429 retry-after", 429, "120", std::nullopt, seconds(120)},
      {"429 both: the rate-limit header wins", 429, "120", "30:error:key", seconds(30)},
      {"429 limits other categories only", 429, "120", "30:transaction:key", std::nullopt},
      {"429 empty rate-limit header", 429, "120", "", seconds(120)},
      {"200 with rate-limit header", 200, std::nullopt, "45::organization", seconds(45)},
      {"200 with retry-after only", 200, "45", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter;
    limiter.Update(c.status, c.retry_after, c.rate_limits, t0);
    if (!c.limited_for) {
      EXPECT_FALSE(limiter.IsLimited(t0));
      continue;
    }
    EXPECT_TRUE(limiter.IsLimited(t0));
    EXPECT_TRUE(limiter.IsLimited(t0 + *c.limited_for - milliseconds(1)));
    EXPECT_FALSE(limiter.IsLimited(t0 + *c.limited_for));
  }
}

TEST(SentryRateLimitTest, AShorterLaterLimitDoesNotCutAnEarlierOne) {
  const Time t0 = Time(seconds(1000));
  RateLimiter limiter;
  limiter.Update(429, "600", std::nullopt, t0);
  limiter.Update(200, std::nullopt, "5:error:key", t0 + seconds(1));
  EXPECT_TRUE(limiter.IsLimited(t0 + seconds(599)));
}

}  // namespace
}  // namespace platform::sentry
