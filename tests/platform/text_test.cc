/*
 * Tests text helpers: trimming and splitting on white space, Unicode white space included, and
 * ASCII lower-casing. It also covers strict int64 parsing with messages that quote the input, and
 * CutText, which keeps a head and tail around a byte-count marker within a byte limit. OneLine
 * escapes control characters and bytes that are not UTF-8 before cutting the same way.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace platform {
namespace {

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, out;
  };
  // Only leading and trailing runs are removed; a lone lead byte that forms no full character is
  // left as it is.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" 1.2-3\n", "1.2-3"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xe2\x80\xa8x\xc2\x85", "x"},          // line separator, next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // zero-width space is not white space
      {"a b", "a b"},
      {"\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
  // Only A–Z change; the bytes of a non-ASCII letter stay as they are.
  EXPECT_EQ(ToLowerAscii("CentOS-\xc3\x89"), "centos-\xc3\x89");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(TextTest, Fields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t\n"), V{});
  // Runs of spaces and a tab split alike, a trailing carriage return is white space, and no empty
  // field is made.
  EXPECT_EQ(Fields("corvane-php-zavik.x86_64   1:2.0-1\tlocal\r"), (V{"corvane-php-zavik.x86_64", "1:2.0-1", "local"}));
  // The literal is split so that `a` is not read as another hex digit of the `\xa0` escape.
  EXPECT_EQ(Fields("\xc2\xa0" "a" "\xe3\x80\x80" "b \xc3\xa9"), (V{"a", "b", "\xc3\xa9"}));
}

TEST(TextTest, ParseInt64) {
  EXPECT_EQ(*ParseInt64("1700000000"), 1700000000);
  EXPECT_EQ(*ParseInt64("+42"), 42);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  // A sign is allowed only once, at the front, with digits after it; spaces, a newline, a hex
  // prefix and a non-ASCII digit are syntax errors.
  for (const char* bad : {"", "-", "+", "+-1", "1 2", " 1", "1\n", "0x10", "١"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(ParseInt64(bad));
    EXPECT_EQ(ParseInt64(bad).error().Message(), Sprintf("parsing %q: invalid syntax", {bad}));
  }
  // One past INT64_MAX is a range error, not a syntax error.
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Message(),
            "parsing \"9223372036854775808\": value out of range");
}

TEST(TextTest, CutTextKeepsHeadAndTailAroundAMarker) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string e2 = "\xc3\xa9";      // é, two bytes
  const std::string e4 = "\xf0\x9f\x98\x80";  // four bytes
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += e2;
  // Worked case: 100 bytes at limit 50. The marker " [66 bytes cut] " takes 16 bytes, leaving 34,
  // split 17 and 17, and 100 - 34 = 66 bytes are cut. In the accent case the head drops to 16 so
  // it does not split a two-byte character.
  const Case cases[] = {
      {"short", 5, "short"},
      {"", 0, ""},
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {std::string(50, 'h') + std::string(50, 't'), 50, std::string(17, 'h') + " [66 bytes cut] " + std::string(17, 't')},
      // The cut moves to character boundaries; the head never takes more than half.
      {accents, 50, e2 + e2 + e2 + e2 + e2 + e2 + e2 + e2 + " [66 bytes cut] " + accents.substr(100 - 18)},
      {"x" + e4 + e4 + e4 + e4 + e4 + e4 + e4 + e4 + e4 + e4 + e4 + "y", 30,
       "x" + e4 + " [32 bytes cut] " + e4 + e4 + "y"},
      // No room for a marker: the head alone.
      {std::string(100, 'a'), 10, std::string(10, 'a')},
      {"ab" + e2 + "cdefghijk", 3, "ab"},
      {std::string(1017, 'z'), 35, std::string(9, 'z') + " [999 bytes cut] " + std::string(9, 'z')},
      // Reserving room for " [999 bytes cut] " cuts 1,000 bytes, whose marker is one byte longer.
      {std::string(1018, 'z'), 35, std::string(8, 'z') + " [1001 bytes cut] " + std::string(9, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " limit " + std::to_string(c.limit));
    const std::string cut = CutText(c.text, c.limit);
    EXPECT_EQ(cut, c.want);
    // Whatever the case, the result never exceeds the limit.
    EXPECT_LE(cut.size(), c.limit);
  }
}

TEST(TextTest, OneLineEscapesControlCharactersAndBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, tab\tkept", "plain text, tab\tkept"},
      {"a\nb\r\n", "a\\nb\\r\\n"},
      {"\a\b\f\v", "\\a\\b\\f\\v"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"del\x7f", "del\\x7f"},
      // C1 controls in UTF-8, and bytes that are not UTF-8 (a lone CSI byte among them).
      {"\xc2\x9b" "2J \xc2\x85", "\\u009b2J \\u0085"},
      {"\x9b" "2J \xff\xe2\x82", "\\x9b2J \\xff\\xe2\\x82"},
      // Other characters stay, U+00A0 and beyond included; a backslash is not escaped.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 C:\\x", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 C:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A limit of 4096 is large enough that none of these is cut.
    EXPECT_EQ(OneLine(c.text, 4096), c.want);
  }
}

TEST(TextTest, OneLineCutsHeadAndTailNeverInsideAnEscape) {
  // 40 bytes, 160 once escaped.
  const std::string bells(40, '\a');
  // Escaping comes before cutting: 40 bells become 160 bytes. A 16-byte marker leaves 34; the head
  // takes 16 bytes (8 escapes, since 17 would split one), the tail 18 (9 escapes), and 40 - 17 =
  // 23 counts input bytes, not escaped ones.
  EXPECT_EQ(OneLine(bells, 50), "\\a\\a\\a\\a\\a\\a\\a\\a [23 bytes cut] \\a\\a\\a\\a\\a\\a\\a\\a\\a");
  EXPECT_EQ(OneLine(std::string(50, 'h') + std::string(50, 't'), 50),
            std::string(17, 'h') + " [66 bytes cut] " + std::string(17, 't'));
  // Escaped again, a line is unchanged: the logger may see a report's line.
  const std::string once = OneLine("\x1b]0;title\x07" + std::string(10000, '\n'), 4096);
  // The 10000 newlines escape to 20000 bytes, so the line is cut to exactly 4096.
  EXPECT_EQ(once.size(), 4096u);
  // The output holds no control characters, and backslashes are not escaped, so a second pass
  // changes nothing.
  EXPECT_EQ(OneLine(once, 4096), once);
  // 100 MiB of one control character, cut to 4 KiB.
  const std::string huge(100 << 20, '\r');
  const std::string cut = OneLine(huge, 4096);
  EXPECT_LE(cut.size(), 4096u);
  EXPECT_NE(cut.find(" bytes cut] "), std::string::npos);
}

TEST(TextTest, CutTextAtEverySizeStaysWithinTheLimitAndCountsWhatItLeftOut) {
  std::string text;
  // Mixes a three-byte UTF-8 character, a byte that is not UTF-8, and ASCII, so cuts meet every
  // kind of boundary.
  for (int i = 0; text.size() < 3000; ++i) text += i % 3 == 0 ? "\xe2\x82\xac" : i % 3 == 1 ? "\xff" : "ab";
  for (size_t size : {17u, 100u, 999u, 1000u, 1001u, 3000u}) {
    for (size_t limit : {16u, 17u, 18u, 19u, 64u, 500u, 998u, 4096u}) {
      const std::string_view input = std::string_view(text).substr(0, size);
      const std::string cut = CutText(input, limit);
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(limit) + ": " + cut);
      ASSERT_LE(cut.size(), limit);
      if (input.size() <= limit) {
        EXPECT_EQ(cut, input);
        continue;
      }
      // No marker means the head alone was kept, which must be a prefix of the input.
      const size_t open = cut.find(" [");
      if (open == std::string::npos) {
        EXPECT_TRUE(input.starts_with(cut));
        continue;
      }
      const size_t close = cut.find(" bytes cut] ", open);
      ASSERT_NE(close, std::string::npos);
      // Reads the count between " [" and " bytes cut] "; head, count and tail must add up to the
      // input's length.
      const size_t count = std::stoul(cut.substr(open + 2, close - open - 2));
      const std::string head = cut.substr(0, open);
      const std::string tail = cut.substr(close + 12);
      EXPECT_TRUE(input.starts_with(head));
      EXPECT_TRUE(input.ends_with(tail));
      EXPECT_EQ(head.size() + count + tail.size(), input.size());
      // At most 4 bytes may go unused, the length of the longest UTF-8 character that might not
      // fit.
      EXPECT_GE(cut.size() + 4, limit) << "more room was left than a character needs";
    }
  }
}

}  // namespace
}  // namespace platform
