/*
 * Tests FlagSet, a command-line option parser. Definitions write defaults into the caller's
 * variables at once, Parse applies options in order until the first non-option, and Usage prints a
 * listing sorted by name. A fixture defines one option of each kind and sends output to a string
 * stream so the text can be compared exactly. Error cases check the returned message, the printed
 * text (the message followed by the usage) and which variables had already been assigned when the
 * parse stopped. Help requests, faulty definitions and ProgramName are tested separately.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

namespace platform {
namespace {

using std::chrono::minutes;

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// A list option that refuses the word "bad".
class ListValue final : public FlagValue {
 public:
  // Set runs once per occurrence, so repeated -v options append. An error it returns is reported
  // with its own text after "for flag -v:".
  Status Set(std::string_view text) override {
    if (text == "bad") return std::unexpected(Error::New("no good"));
    items.emplace_back(text);
    return {};
  }
  // Items are joined with commas. With no items the result is empty, which is why -v shows no
  // default in the usage text.
  std::string String() const override {
    std::string joined;
    for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
    return joined;
  }
  std::vector<std::string> items;
};

// Usage text of the set below, sorted by name.
const char kUsage[] =
    "Usage of prog:\n"
    "  -b\tenable b\n"
    "  -d duration\n    \twait (default 1m0s)\n"
    "  -empty string\n    \tnothing\n"
    "  -s path\n    \ta path to use (default \"def\")\n"
    "  -u uint\n    \tcount (default 7)\n"
    "  -v value\n    \titems\n"
    "  -verbose\n    \ttalk\n    \tmore (default true)\n"
    "  -zero-d duration\n    \tno wait\n"
    "  -zero-u uint\n    \tno count\n";

class FlagSetTest : public testing::Test {
 protected:
  FlagSetTest() {
    // The output is redirected before any definition, so nothing the set prints reaches the
    // process streams.
    set_.SetOutput(&out_);
    // The back-quoted word becomes the placeholder after -s in the usage and is printed without
    // its back quotes. Options without one show their type name instead: string, uint, duration or
    // value.
    set_.StringVar(&s_, "s", "def", "a `path` to use");
    set_.BoolVar(&b_, "b", false, "enable b");
    set_.Uint64Var(&u_, "u", 7, "count");
    set_.DurationVar(&d_, "d", minutes(1), "wait");
    set_.Var(&v_, "v", "items");
    // A multi-line usage text continues on new indented lines. A true default is printed, but
    // false, 0, empty and zero-duration defaults are left out, as -b, -empty, -zero-u and -zero-d
    // show.
    set_.BoolVar(&verbose_, "verbose", true, "talk\nmore");
    set_.StringVar(&empty_, "empty", "", "nothing");
    set_.Uint64Var(&zero_u_, "zero-u", 0, "no count");
    set_.DurationVar(&zero_d_, "zero-d", Duration(0), "no wait");
  }

  std::ostringstream out_;
  FlagSet set_{"prog"};
  // Each initial value differs from its option's default, so DefinitionStoresDefaults proves that
  // the definitions wrote the defaults.
  std::string s_ = "unset";
  bool b_ = true;
  uint64_t u_ = 0;
  Duration d_{0};
  ListValue v_;
  bool verbose_ = false;
  std::string empty_ = "unset";
  uint64_t zero_u_ = 1;
  Duration zero_d_{1};
};

TEST_F(FlagSetTest, DefinitionStoresDefaults) {
  EXPECT_EQ(s_, "def");
  EXPECT_FALSE(b_);
  EXPECT_EQ(u_, 7u);
  EXPECT_EQ(d_, minutes(1));
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(empty_, "");
  EXPECT_EQ(zero_u_, 0u);
  EXPECT_EQ(zero_d_, Duration(0));
}

TEST_F(FlagSetTest, UsageText) {
  set_.Usage();
  EXPECT_EQ(out_.str(), kUsage);
}

// Only a one-letter option with no placeholder keeps its usage on the same line after a tab; -xy
// moves to the next line. A single back quote does not form a placeholder, so -n shows its type
// name. An empty program name drops "of prog" from the header.
TEST(FlagSetUsageTest, EmptyProgramNameAndOneLetterRules) {
  std::ostringstream out;
  FlagSet set("");
  set.SetOutput(&out);
  bool x = false;
  bool xy = false;
  std::string n;
  set.BoolVar(&x, "x", false, "one letter");
  set.BoolVar(&xy, "xy", false, "two letters");
  set.StringVar(&n, "n", "", "name `only one back quote");
  set.Usage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -n string\n    \tname `only one back quote\n"
            "  -x\tone letter\n"
            "  -xy\n    \ttwo letters\n");
}

TEST_F(FlagSetTest, AcceptedSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    uint64_t u;
    Duration d;
    std::vector<std::string> rest;
  };
  // Args holds what follows the stop. The first non-option, a lone "-" or an empty string is kept.
  // A "--" is consumed and only what follows it is kept, so "--","--" leaves a single "--". "-u
  // 0x10" is read as hex 16, and the last -s wins.
  const Case cases[] = {
      {{}, "def", false, 7, minutes(1), {}},
      {{"-s", "x"}, "x", false, 7, minutes(1), {}},
      {{"--s", "x"}, "x", false, 7, minutes(1), {}},
      {{"-s=x", "--u=9"}, "x", false, 9, minutes(1), {}},
      {{"-s=a=b"}, "a=b", false, 7, minutes(1), {}},
      {{"-s="}, "", false, 7, minutes(1), {}},
      // A non-boolean takes the next argument even when it looks like an option.
      {{"-s", "-b"}, "-b", false, 7, minutes(1), {}},
      {{"-b"}, "def", true, 7, minutes(1), {}},
      {{"--b"}, "def", true, 7, minutes(1), {}},
      // A boolean never takes the next argument, which then stops the parse.
      {{"-b", "false", "-s", "x"}, "def", true, 7, minutes(1), {"false", "-s", "x"}},
      {{"-d", "1h30m", "-u", "0x10"}, "def", false, 16, minutes(90), {}},
      {{"-s", "a", "-s", "b", "-b", "-b=0"}, "b", false, 7, minutes(1), {}},
      {{"-b", "extra", "-s", "x"}, "def", true, 7, minutes(1), {"extra", "-s", "x"}},
      {{"-", "-b"}, "def", false, 7, minutes(1), {"-", "-b"}},
      {{""}, "def", false, 7, minutes(1), {""}},
      {{"-b", "--", "-s", "x"}, "def", true, 7, minutes(1), {"-s", "x"}},
      {{"--", "--"}, "def", false, 7, minutes(1), {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out_.str("");
    // A fresh set per case, bound again to the fixture's variables, so every case starts from the
    // defaults whatever the previous case stored.
    FlagSet set("prog");
    set.SetOutput(&out_);
    set.StringVar(&s_, "s", "def", "");
    set.BoolVar(&b_, "b", false, "");
    set.Uint64Var(&u_, "u", 7, "");
    set.DurationVar(&d_, "d", minutes(1), "");
    const Status st = set.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(s_, c.s);
    EXPECT_EQ(b_, c.b);
    EXPECT_EQ(u_, c.u);
    EXPECT_EQ(d_, c.d);
    EXPECT_EQ(set.Args(), c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(FlagSetTest, BooleanWords) {
  // Only these exact spellings count as booleans; mixed case such as TrUe is refused in
  // FlagSetErrorTest.Messages.
  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(word);
    b_ = false;
    ASSERT_TRUE(set_.Parse({std::string("-b=") + word}).has_value());
    EXPECT_TRUE(b_);
  }
  for (const char* word : {"0", "f", "F", "false", "FALSE", "False"}) {
    SCOPED_TRACE(word);
    b_ = true;
    ASSERT_TRUE(set_.Parse({std::string("--b=") + word}).has_value());
    EXPECT_FALSE(b_);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(FlagSetTest, UnsignedNumbers) {
  struct Case {
    std::string text;
    uint64_t value;
  };
  // A leading 0 alone means octal, so 017 is 15. The 0x, 0o and 0b prefixes take either case. An
  // underscore may follow a prefix or sit between digits, so 0_7 is octal 7 and 0x_ff is 255.
  const Case cases[] = {
      {"0", 0},
      {"10", 10},
      {"0x1F", 31},
      {"0X1f", 31},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0b_1", 1},
      {"18446744073709551615", kMaxUint64},
      {"0xffffffffffffffff", kMaxUint64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u_ = 12345;
    const Status st = set_.Parse({"-u", c.text});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(u_, c.value);
  }
  EXPECT_EQ(out_.str(), "");
}

// What a rejected option prints and what it leaves in its variable.
struct BadValueCase {
  std::vector<std::string> args;
  std::string message;
  std::string s;
  bool b;
  uint64_t u;
  Duration d;
};

// Each case gets its own set and stream so output from earlier cases cannot leak into the
// comparison.
void CheckBadValues(const std::vector<BadValueCase>& cases) {
  for (const BadValueCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream out;
    std::string s;
    bool b = false;
    uint64_t u = 0;
    Duration d{0};
    ListValue v;
    FlagSet set("prog");
    set.SetOutput(&out);
    set.StringVar(&s, "s", "def", "");
    set.BoolVar(&b, "b", false, "");
    set.Uint64Var(&u, "u", 7, "");
    set.DurationVar(&d, "d", minutes(1), "");
    set.Var(&v, "v", "");
    std::ostringstream usage;
    set.SetOutput(&usage);
    set.Usage();
    // The usage is captured first into a separate stream and the output then switched back, so the
    // expected printed text is the message, a newline, and exactly that usage.
    set.SetOutput(&out);

    const Status st = set.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(out.str(), c.message + "\n" + usage.str());
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(u, c.u);
    EXPECT_EQ(d, c.d);
  }
}

// Malformed text leaves 0 in the variable, while out-of-range text leaves the largest uint64. The
// -s=x before the bad value is applied, but the -b after it is not. Even 99999999999999999999999x
// reports the range rather than the stray x.
TEST(FlagSetErrorTest, InvalidNumbersStoreZeroOrMax) {
  const std::string kPrefix = "invalid value ";
  std::vector<BadValueCase> cases;
  for (const char* text :
       {"", "-1", "+1", "1_", "_1", "1__0", "0x", "0b", "0o", "08", "0b2", "abc", " 1", "1.5", "0x_", "1_0x"}) {
    cases.push_back(
        {{"-s=x", "-u", text, "-b"}, kPrefix + Quote(text) + " for flag -u: parse error", "x", false, 0, minutes(1)});
  }
  for (const char* text : {"18446744073709551616", "0x10000000000000000", "99999999999999999999999x",
                           "0b11111111111111111111111111111111111111111111111111111111111111111"}) {
    cases.push_back({{"-u=" + std::string(text)},
                     kPrefix + Quote(text) + " for flag -u: value out of range",
                     "def",
                     false,
                     kMaxUint64,
                     minutes(1)});
  }
  CheckBadValues(cases);
}

TEST(FlagSetErrorTest, Messages) {
  // A refused value overwrites its variable with zero (false, 0s or 0), even after an earlier -b
  // set it true. Boolean errors omit the word flag, and values are quoted with escapes. When -s
  // lacks its argument, the earlier -b stays applied.
  CheckBadValues({
      {{"-b", "-b=yes"}, "invalid boolean value \"yes\" for -b: parse error", "def", false, 7, minutes(1)},
      {{"-b", "-b="}, "invalid boolean value \"\" for -b: parse error", "def", false, 7, minutes(1)},
      {{"-b", "--b=TrUe"}, "invalid boolean value \"TrUe\" for -b: parse error", "def", false, 7, minutes(1)},
      {{"-d", "soon", "-b"}, "invalid value \"soon\" for flag -d: parse error", "def", false, 7, Duration(0)},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error", "def", false, 7, Duration(0)},
      {{"-v", "bad"}, "invalid value \"bad\" for flag -v: no good", "def", false, 7, minutes(1)},
      {{"-u", "\"x\ty"}, "invalid value \"\\\"x\\ty\" for flag -u: parse error", "def", false, 0, minutes(1)},
      {{"-s", "a", "-nosuch", "-b"}, "flag provided but not defined: -nosuch", "a", false, 7, minutes(1)},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch", "def", false, 7, minutes(1)},
      {{"-b", "-s"}, "flag needs an argument: -s", "def", true, 7, minutes(1)},
      {{"--u"}, "flag needs an argument: -u", "def", false, 7, minutes(1)},
      {{"---b"}, "bad flag syntax: ---b", "def", false, 7, minutes(1)},
      {{"---"}, "bad flag syntax: ---", "def", false, 7, minutes(1)},
      {{"-=x"}, "bad flag syntax: -=x", "def", false, 7, minutes(1)},
      {{"--=x"}, "bad flag syntax: --=x", "def", false, 7, minutes(1)},
      {{"-="}, "bad flag syntax: -=", "def", false, 7, minutes(1)},
  });
}

// The failing argument is dropped and Args keeps only the arguments after it, so the -s x was
// never applied.
TEST_F(FlagSetTest, ErrorStopsTheParseAtThatArgument) {
  ASSERT_FALSE(set_.Parse({"-b", "-nosuch", "-s", "x"}).has_value());
  EXPECT_EQ(set_.Args(), (std::vector<std::string>{"-s", "x"}));
  EXPECT_EQ(s_, "def");
}

// With -h and -help undefined, every spelling, including -help=1, ends the parse with ErrHelp. The
// usage is printed without a message line, after the -b before it was already applied.
TEST_F(FlagSetTest, HelpPrintsUsageAlone) {
  for (const char* help : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(help);
    out_.str("");
    s_ = "def";
    const Status st = set_.Parse({"-b", help, "-s", "x"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrHelp()));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_EQ(out_.str(), kUsage);
    EXPECT_TRUE(b_);
    EXPECT_EQ(s_, "def");
  }
}

// A defined -h is parsed like any boolean, while -help, still undefined, requests help.
TEST(FlagSetHelpTest, DefinedHelpOptionIsAnOption) {
  std::ostringstream out;
  FlagSet set("prog");
  set.SetOutput(&out);
  bool h = false;
  set.BoolVar(&h, "h", false, "");
  ASSERT_TRUE(set.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
  const Status st = set.Parse({"-help"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrHelp()));
}

// A faulty definition is not reported when it is made. Parse then fails before reading any
// argument, so -a stays false and every argument remains in Args.
TEST(FlagSetDefineTest, BadDefinitionsFailTheParse) {
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"a", "flag redefined: a"},
      {"-x", "flag \"-x\" begins with -"},
      {"x=y", "flag \"x=y\" contains ="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    FlagSet set("prog");
    set.SetOutput(&out);
    bool a = false;
    bool other = false;
    set.BoolVar(&a, "a", false, "");
    set.BoolVar(&other, c.name, false, "");
    const Status st = set.Parse({"-a"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_FALSE(a);
    EXPECT_EQ(set.Args(), std::vector<std::string>{"-a"});
  }
}

TEST(ProgramNameTest, LastPathElement) {
  struct Case {
    std::string argv0;
    std::string name;
  };
  // Trailing slashes are dropped before the last element is taken. A path of only slashes gives
  // "/", and an empty one gives ".".
  const Case cases[] = {
      {"/usr/sbin/zavik-pkg-watcher", "zavik-pkg-watcher"},
      {"zavik-pkg-watcher", "zavik-pkg-watcher"},
      {"./bin/zavik-pkg-watcher//", "zavik-pkg-watcher"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
      {"a/", "a"},
      {"/a b", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(ProgramName(c.argv0), c.name);
  }
}

}  // namespace
}  // namespace platform
