/*
 * Tests loadSentryTags and GetSentryTags against a fake file system: the file must hold one JSON
 * object, or null, and each member becomes a tag whose value is rendered as text. The fixture
 * points the global fs at its fake before each test and puts the earlier one back after, so Load
 * only has to add the file at kPath and parse it. The cases fix how each kind of value prints,
 * which inputs are refused, the nesting limit, and how read failures surface.
 */
#include "utils/sentrytags.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "utils/utils.h"

namespace utils {
namespace {

constexpr char kPath[] = "/etc/site/tags.json";

class SentryTagsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs = &fake_; }
  void TearDown() override { fs = saved_; }

  // Adding the file again replaces its content, as the last test shows, so each call parses only
  // the text it is given.
  platform::Result<SentryTags> Load(const std::string& content) {
    fake_.AddFile(kPath, content);
    return loadSentryTags(kPath);
  }

  fakes::FakeFileSystem fake_;
  // saved_ is initialised when the fixture is built, before SetUp replaces fs, so it holds the
  // file system that TearDown restores.
  platform::FileSystem* saved_ = fs;
};

TEST_F(SentryTagsTest, ValueTexts) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\u00e9\n\\")", "a\"b\xc3\xa9\n\\"},
      {R"("")", ""},
      // Bytes that are not UTF-8 become U+FFFD, one each.
      {"\"a\xff\xe2\x82z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"42", "42"},
      {"-3", "-3"},
      {"0", "0"},
      {"-0.0", "-0"},
      {"-0", "-0"},
      {"[-0, 0, -0e0, -0.5, 10]", "[-0 0 -0 -0.5 10]"},
      {R"("-0")", "-0"},
      // An exponent of -0 is an exponent of 0.
      {"1e-0", "1"},
      {"-80152e-0", "-80152"},
      {"1E-00", "1"},
      {"2.5e-0", "2.5"},
      {"-0e-0", "-0"},
      {"-0E+0", "-0"},
      {"[1e-0, -0, {\"k\": -0}]", "[1 -0 map[k:-0]]"},
      {R"("1e-0 -0 [{")", "1e-0 -0 [{"},
      {"1.5", "1.5"},
      {"0.5", "0.5"},
      {"0.1", "0.1"},
      {"1E2", "100"},
      {"123456", "123456"},
      // Plain notation for decimal exponents -4 to 5, exponent form outside.
      {"100000", "100000"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00012345", "0.00012345"},
      {"1e-05", "1e-05"},
      {"0.00001234", "1.234e-05"},
      {"1e-7", "1e-07"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"1.2345678901234567e+19", "1.2345678901234567e+19"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"-2.5e-10", "-2.5e-10"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      // Integers beyond 2^53 are doubles too.
      {"9007199254740993", "9.007199254740992e+15"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"(["a", 1, true])", "[a 1 true]"},
      {R"(["a", 1])", "[a 1]"},
      {"[]", "[]"},
      {R"({"b": 2, "a": "x"})", "map[a:x b:2]"},
      {"{}", "map[]"},
      {R"([null, [1, 2e6], {"k": null, "B": [true]}])", "[<nil> [1 2e+06] map[B:[true] k:<nil>]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each value becomes the only member of an object, so the expected result is a one-tag map:
    // for 42 the file is {"v": 42} and the map holds v with the text "42".
    auto tags = Load(std::string(R"({"v": )") + c.json + "}");
    ASSERT_TRUE(tags.has_value()) << tags.error().Message();
    EXPECT_EQ(*tags, (SentryTags{{"v", c.text}}));
  }
}

TEST_F(SentryTagsTest, EveryMemberIsATagAndALaterDuplicateWins) {
  // Blanks and line ends around the object are accepted, the second "site" replaces the first, and
  // the number 7 becomes the text "7".
  auto tags = Load("\n  {\"site\": \"eu-1\", \"rack\": 7, \"site\": \"eu-2\", \"os\": \"custom\"}  \n");
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  EXPECT_EQ(*tags, (SentryTags{{"os", "custom"}, {"rack", "7"}, {"site", "eu-2"}}));
}

TEST_F(SentryTagsTest, NullGivesNoTagsAndNoError) {
  // A top-level null, with or without blanks around it, succeeds with an empty map.
  for (const char* content : {"null", " null\n"}) {
    SCOPED_TRACE(content);
    auto tags = Load(content);
    ASSERT_TRUE(tags.has_value()) << tags.error().Message();
    EXPECT_TRUE(tags->empty());
  }
}

TEST_F(SentryTagsTest, AnythingButOneObjectIsAnError) {
  // Refused: a top-level value other than an object or null, empty or blank input, anything after
  // the object, a number outside the double range, an unclosed object, and the byte-level cases
  // below. Only the failure is checked, not its message.
  for (const std::string& content : std::vector<std::string>{"[1, 2]", R"("text")", "42", "true", "not json", "", "  ", R"({"a": "b"} x)",
                              R"({"a": "b"}{})", R"({"a": "b"} null)", R"({"a": 1e400})", R"({"a": [-1e999]})",
                              R"({"a": "b")",
                              // A byte-order mark, a NUL after the object, a lone surrogate, -01.
                              "\xef\xbb\xbf{\"a\": \"b\"}", std::string("{\"a\": \"b\"}\0", 11),
                              R"({"a": "\ud800", "b": "c"})", R"({"a": "\udc00"})", R"({"a": -01})"}) {
    SCOPED_TRACE(content);
    auto tags = Load(content);
    EXPECT_FALSE(tags.has_value());
  }
}

// Every member stands, whatever numbers the others hold.
TEST_F(SentryTagsTest, ExponentsOfMinusZeroKeepEveryTag) {
  auto tags = Load(R"({"site": "eu-1", "weight": 1e-0, "offset": -80152e-0, "zero": -0})");
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  EXPECT_EQ(*tags, (SentryTags{{"site", "eu-1"}, {"weight", "1"}, {"offset", "-80152"}, {"zero", "-0"}}));
}

TEST_F(SentryTagsTest, NestingIsLimited) {
  // nested(depth) counts the outer object as one level: nested(3) is {"a":[[1]]}, an object
  // holding two arrays, so nested(64) is exactly at the limit.
  const auto nested = [](int depth) {
    return R"({"a":)" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
  };
  auto deepest = Load(nested(64));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Message();
  EXPECT_EQ(deepest->at("a"), std::string(63, '[') + "1" + std::string(63, ']'));
  // Brackets inside strings do not count.
  auto quoted = Load(R"({"a":")" + std::string(100000, '[') + R"(\"["})");
  // 100,000 opening brackets and an escaped quote inside a string still parse, because only
  // structure counts toward the depth.
  ASSERT_TRUE(quoted.has_value()) << quoted.error().Message();
  EXPECT_EQ(quoted->at("a"), std::string(100000, '[') + "\"[");
  // Brackets in names do not count either.
  auto named = Load(R"({"[[[[{{{{": )" + std::string(63, '[') + std::string(63, ']') + "}");
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  // One level over the limit and a far deeper input both give the same error, which names the
  // path.
  for (const int depth : {65, 20000}) {
    SCOPED_TRACE(depth);
    auto tags = Load(nested(depth));
    ASSERT_FALSE(tags.has_value());
    EXPECT_EQ(tags.error().Message(), std::string("decode ") + kPath + ": nested deeper than 64 levels");
  }
}

TEST_F(SentryTagsTest, AnUnreadableFileIsAnError) {
  // A missing file gives an error that IsNotExist recognises; a file that opens but fails to read
  // with EIO is an error too.
  auto missing = loadSentryTags("/no/such/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  fake_.AddFile(kPath, R"({"a": "b"})");
  fake_.FailOn("read", kPath, EIO);
  EXPECT_FALSE(loadSentryTags(kPath).has_value());
}

TEST_F(SentryTagsTest, GetSentryTagsReadsTheMachinesFileAndDropsErrors) {
  // GetSentryTags reads one fixed path and turns every error into an empty map: first the file is
  // absent, though an open was tried, then it holds a non-object, then a valid object whose number
  // 2 becomes "2".
  EXPECT_TRUE(GetSentryTags().empty());
  EXPECT_TRUE(fake_.Did("open", "/var/corvane/.sentry_tags"));

  fake_.AddFile("/var/corvane/.sentry_tags", "[1]");
  EXPECT_TRUE(GetSentryTags().empty());

  fake_.AddFile("/var/corvane/.sentry_tags", R"({"dc": "fra", "tier": 2})");
  EXPECT_EQ(GetSentryTags(), (SentryTags{{"dc", "fra"}, {"tier", "2"}}));
}

}  // namespace
}  // namespace utils
