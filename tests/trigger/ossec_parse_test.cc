// The split rule and the alert timestamp.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "trigger/ossec.h"

namespace trigger {
namespace {

// One splitAlerts call: the bytes held so far, whether input has ended, and the expected advance
// and record, where no record means the call asks for more.
struct SplitCase {
  const char* name;
  std::string data;
  bool at_eof;
  size_t advance;
  std::optional<std::string> record;
};

// The table fixes the split rule. A record runs from a case-sensitive separator to the next one,
// and the search for the next one starts after the first separator's own bytes. Bytes in front are
// consumed but left out. Without a next separator, a record comes only once input has ended, and
// input with no separator then comes back whole. With three stars the record keeps one, because
// the next separator starts at the second star.
TEST(SplitAlertsTest, Table) {
  const SplitCase kCases[] = {
      {"ended, nothing left", "", true, 0, std::nullopt},
      {"nothing yet", "", false, 0, std::nullopt},
      {"separator and the next one", "** Alert 1: a\n** Alert 2: b", false, 14, "** Alert 1: a\n"},
      {"same when ended", "** Alert 1: a\n** Alert 2: b", true, 14, "** Alert 1: a\n"},
      {"bytes in front are consumed, not kept", "junk\n** Alert 1: a\n** Alert 2:", false, 19, "** Alert 1: a\n"},
      {"no next one, ended", "x** Alert 1: a\n", true, 15, "** Alert 1: a\n"},
      {"no next one, not ended", "** Alert 1: a\n", false, 0, std::nullopt},
      {"no separator, ended", "just text\n", true, 10, "just text\n"},
      {"no separator, not ended", "just text\n", false, 0, std::nullopt},
      {"two bare separators at the end", "** Alert** Alert", true, 8, "** Alert"},
      {"one bare separator at the end", "** Alert", true, 8, "** Alert"},
      {"a lower-case a does not separate", "** Alert 1: ** alert 2:", true, 23, "** Alert 1: ** alert 2:"},
      {"a next separator cut short waits", "** Alert 1: a\n** Aler", false, 0, std::nullopt},
      {"three stars hold a separator", "** Alert 1: a\n*** Alert 2", false, 15, "** Alert 1: a\n*"},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const platform::Split step = splitAlerts(c.data, c.at_eof);
    EXPECT_EQ(step.advance, c.advance);
    EXPECT_FALSE(step.error);
    // ASSERT, not EXPECT, so that *step.token below is read only when a record is both expected
    // and present.
    ASSERT_EQ(step.token.has_value(), c.record.has_value());
    if (c.record) {
      EXPECT_EQ(*step.token, *c.record);
    }
  }
}

struct TimestampCase {
  std::string record;
  int64_t seconds;
};

// Accepted headers have digits after the separator and optional white space, end at a colon, and
// may carry a point and further digits that never change the seconds. This holds even for a run of
// digits longer than 64 bits after the point. The largest int64 value parses exactly.
TEST(ParseAlertTimestampTest, Forms) {
  const TimestampCase kCases[] = {
      {"** Alert 12:", 12},
      // The digits after the point are OSSEC's record id, not milliseconds.
      {"** Alert 12.5:", 12},
      {"** Alert 12.250:", 12},
      {"** Alert 12.12345:", 12},
      {"** Alert 12.99999999999999999999999:", 12},
      {"** Alert 1710237797.4132: - syslog,errors,\nRule: 1010 (level 5)\n", 1710237797},
      {"** Alert12:", 12},
      {"** Alert\t12:", 12},
      {"** Alert \r\n\v\f 12:", 12},
      {"** Alert\xC2\xA0" "12:", 12},            // no-break space
      {"** Alert\xC2\x85" "12:", 12},            // next line
      {"** Alert\xE3\x80\x80\xE2\x80\xA8" "12:", 12},  // ideographic space, line separator
      {"** Alert\xE1\x9A\x80\xE2\x80\x8A\xE2\x81\x9F\xE2\x80\xAF 12:", 12},
      {"** Alert 0:", 0},
      {"** Alert 9223372036854775807.1:", INT64_MAX},
  };
  for (const TimestampCase& c : kCases) {
    SCOPED_TRACE(c.record);
    auto at = parseAlertTimestamp(c.record);
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(at->time_since_epoch().count(), c.seconds);
  }
}

// A record not starting with the exact separator is not an alert. A missing or signed number,
// white space before the colon, a point with no digits after it, or a lone byte of a multi-byte
// character means no timestamp. None of these carries a cause.
TEST(ParseAlertTimestampTest, Failures) {
  const struct {
    std::string record;
    std::string message;
  } kCases[] = {
      {"** alert 12:", "not an ossec alert: ** alert 12:"},
      {"x** Alert 12:", "not an ossec alert: x** Alert 12:"},
      {"", "not an ossec alert: "},
      {"** Alert 12.: - syslog\nRule: 1010", "timestamp not found in: ** Alert 12.: - syslog\nRule: 1010"},
      {"** Alert a12:", "timestamp not found in: ** Alert a12:"},
      {"** Alert 12 :", "timestamp not found in: ** Alert 12 :"},
      {"** Alert 12", "timestamp not found in: ** Alert 12"},
      {"** Alert -12:", "timestamp not found in: ** Alert -12:"},
      {"** Alert .5:", "timestamp not found in: ** Alert .5:"},
      {"** Alert \n", "timestamp not found in: ** Alert \n"},
      {"** Alert", "timestamp not found in: ** Alert"},
      // Only whole UTF-8 white-space characters are trimmed.
      {"** Alert\x85" "12:", "timestamp not found in: ** Alert\x85" "12:"},
      {"** Alert\xA0" "12:", "timestamp not found in: ** Alert\xA0" "12:"},
      {"** Alert\xEF\xBC\x91" "2:", "timestamp not found in: ** Alert\xEF\xBC\x91" "2:"},  // full-width digit
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.record);
    auto at = parseAlertTimestamp(c.record);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().Message(), c.message);
    EXPECT_FALSE(at.error().Cause());
  }
}

// One past INT64_MAX still has the header's shape, so the message wraps the conversion error, and
// that error's cause keeps ERANGE.
TEST(ParseAlertTimestampTest, SecondsBeyondSixtyFourBitsKeepTheConversionError) {
  const std::string record = "** Alert 9223372036854775808.0: - syslog";
  auto at = parseAlertTimestamp(record);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Message(), "failed to parse timestamp in " + record +
                                      ": parsing \"9223372036854775808\": numerical result out of range");
  const platform::Error conversion = at.error().Cause();
  ASSERT_TRUE(conversion);
  EXPECT_EQ(conversion.Message(), "parsing \"9223372036854775808\": numerical result out of range");
  EXPECT_EQ(conversion.Cause().Errno(), ERANGE);
}

}  // namespace
}  // namespace trigger
