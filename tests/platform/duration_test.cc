/*
 * Tests FormatDuration and ParseDuration as inverse conversions between a Duration and text such
 * as 1h30m0s. Table cases run under SCOPED_TRACE so a failure names its text. They cover both
 * int64 nanosecond limits, and a separate test pins the exact error messages.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string text;
  };
  // Values of a minute or more print every smaller unit down to seconds (5m0s). Values under a
  // second use the largest unit that fits, with a decimal fraction, so 1500ns prints as 1.5 of the
  // microsecond unit. The limit works out as 9223372036854775807ns = 2562047h 47m 16.854775807s.
  const Case cases[] = {
      {hours(48), "48h0m0s"},
      {minutes(5), "5m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(300), "300ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1), "1ns"},
      {-minutes(90), "-1h30m0s"},
      {Duration(0), "0s"},
      {seconds(10), "10s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(DurationTest, ParseAccepted) {
  struct Case {
    std::string text;
    Duration d;
  };
  // 0.3333333333333333333h is just under 20 minutes, yet it must parse to exactly 1200000000000ns,
  // so the fraction is not simply truncated. The minimum parses only with its minus sign, since
  // its magnitude is one past the maximum. Three spellings of the microsecond unit are accepted.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"48h", hours(48)},
      {"1h30m", minutes(90)},
      {"90s", seconds(90)},
      {"1.5m", seconds(90)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"1.5us", nanoseconds(1500)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"1.5\u03bcs", nanoseconds(1500)},
      {"7ns", nanoseconds(7)},
      {"-1h30m0s", -minutes(90)},
      {"+2s", seconds(2)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->count(), c.d.count());
  }
}

TEST(DurationTest, ParseRefused) {
  // A bare number needs a unit unless it is zero. A sign may appear only once, at the front. Units
  // are case-sensitive, and 3000000h overflows because the limit is about 2562047h.
  for (const char* text : {"", "-", "+", "1", "10", "s", ".s", "1x", "1h-2m", "1.2.3s", " 1s", "1s ",
                           "9223372036854775808ns", "2562047h47m16.854775808s", "3000000h",
                           "99999999999999999999s", "1H"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text).has_value());
  }
}

TEST(DurationTest, ErrorTexts) {
  // Each message quotes the whole input, and an unknown unit is quoted on its own as well.
  EXPECT_EQ(ParseDuration("abc").error().Message(), R"(time: invalid duration "abc")");
  EXPECT_EQ(ParseDuration("12").error().Message(), R"(time: missing unit in duration "12")");
  EXPECT_EQ(ParseDuration("3d").error().Message(), R"(time: unknown unit "d" in duration "3d")");
}

}  // namespace
}  // namespace platform
