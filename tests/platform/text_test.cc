#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, out;
  };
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
  EXPECT_EQ(Fields("corvane-php-zavik.x86_64   1:2.0-1\tlocal\r"), (V{"corvane-php-zavik.x86_64", "1:2.0-1", "local"}));
  EXPECT_EQ(Fields("\xc2\xa0" "a" "\xe3\x80\x80" "b \xc3\xa9"), (V{"a", "b", "\xc3\xa9"}));
}

TEST(TextTest, ParseInt64) {
  EXPECT_EQ(*ParseInt64("1700000000"), 1700000000);
  EXPECT_EQ(*ParseInt64("+42"), 42);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "+", "+-1", "1 2", " 1", "1\n", "0x10", "١"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(ParseInt64(bad));
    EXPECT_EQ(ParseInt64(bad).error().Message(), Sprintf("parsing %q: invalid syntax", {bad}));
  }
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Message(),
            "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
}  // namespace platform
