/*
 * Tests for parseFlags, ParseCommandLine and the dependencies list, which fill the global options
 * from command-line arguments and print any error and the usage text to a replaceable output
 * stream. Every test directs that output to out_ and resets options before and after, since both
 * are process-wide state. The cases pin down the parsing rules: single or double dashes, values
 * given after "=" or as the next argument, parsing stops at the first non-flag argument or "--", a
 * later flag overrides an earlier one, and on an error the flags already parsed stay set.
 */
#include "watcher/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

namespace watcher {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The usage text; the -sentrydsn default depends on the build.
std::string ExpectedUsage() {
  // The -sentrydsn line shows a default only when the build sets a non-empty one.
  const std::string dsn = DefaultOptions().sentry_dsn;
  // Flags are listed alphabetically, each followed by its value type; boolean flags have no type
  // and show no default when it is false.
  return "Usage of zavik-pkg-watcher:\n"
         "  -dependencies value\n"
         "    \tPackage Dependency list separated by ',' (default corvane-php-daemon)\n"
         "  -logging\n"
         "    \tEnable syslog logging\n"
         "  -noop\n"
         "    \tDo not perform any system modification action\n"
         "  -package string\n"
         "    \tPackage Name (default \"corvane-php-zavik\")\n"
         "  -pidfile string\n"
         "    \tpid file for the running binary (default \"/var/run/zavik-pkg-watcher.pid\")\n"
         "  -pidfile-timeout duration\n"
         "    \ttime to wait until pid file can be acquired (default 5m0s)\n"
         "  -sentrydsn string\n"
         "    \tSentry data source" +
         (dsn.empty() ? std::string() : " (default " + platform::Quote(dsn) + ")") +
         "\n"
         "  -threshold uint\n"
         "    \tThreshold after which downgrade and firing sentry exception occurs (default 50)\n"
         "  -timeframe duration\n"
         "    \tTimeframe in which segfaults are accounted for (default 48h0m0s)\n"
         "  -update\n"
         "    \tUpdate\n";
}

class OptionsTest : public testing::Test {
 protected:
  // SetFlagOutput returns the stream it replaces, which the destructor puts back.
  OptionsTest() : previous_output_(SetFlagOutput(&out_)) { ResetOptions(); }
  ~OptionsTest() override {
    SetFlagOutput(previous_output_);
    ResetOptions();
  }

  std::ostringstream out_;
  std::ostream* previous_output_;
};

TEST_F(OptionsTest, Defaults) {
  parseFlags("zavik-pkg-watcher", {});
  EXPECT_EQ(options.package_name, "corvane-php-zavik");
  EXPECT_EQ(options.dependency_list.names(), std::vector<std::string>{"corvane-php-daemon"});
  // The expected default is fixed by the build through this macro.
  EXPECT_EQ(options.sentry_dsn, WATCHER_TEST_DEFAULT_SENTRY_DSN);
  EXPECT_EQ(options.timeframe, hours(48));
  EXPECT_EQ(options.threshold, 50u);
  EXPECT_FALSE(options.logging);
  EXPECT_FALSE(options.update);
  EXPECT_FALSE(options.noop);
  EXPECT_EQ(options.pidfile, "/var/run/zavik-pkg-watcher.pid");
  EXPECT_EQ(options.pidfile_timeout, minutes(5));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(OptionsTest, HelpPrintsTheUsageTextAndKeepsDefaults) {
  // A help request prints the usage and still counts as a successful parse.
  EXPECT_TRUE(parseFlags("zavik-pkg-watcher", {"-h"}).has_value());
  EXPECT_EQ(out_.str(), ExpectedUsage());
  EXPECT_EQ(options.threshold, 50u);
  EXPECT_EQ(options.timeframe, hours(48));
}

TEST_F(OptionsTest, EveryOptionIsParsed) {
  // Mixes every accepted form: one or two dashes, "=value" or a separate argument, and a bare or
  // explicit boolean.
  parseFlags(
      "p", {"-package", "pkg", "--dependencies=a,b", "-sentrydsn=https://k@example.invalid/1", "-timeframe", "1h30m",
            "-threshold=0x10", "-logging", "-update=true", "--noop", "-pidfile", "/tmp/x.pid", "-pidfile-timeout=10s"});
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(options.package_name, "pkg");
  EXPECT_EQ(options.dependency_list.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(options.sentry_dsn, "https://k@example.invalid/1");
  EXPECT_EQ(options.timeframe, minutes(90));
  // The threshold accepts a base prefix: 0x10 is read as 16.
  EXPECT_EQ(options.threshold, 16u);
  EXPECT_TRUE(options.logging);
  EXPECT_TRUE(options.update);
  EXPECT_TRUE(options.noop);
  EXPECT_EQ(options.pidfile, "/tmp/x.pid");
  EXPECT_EQ(options.pidfile_timeout, std::chrono::seconds(10));
}

TEST_F(OptionsTest, RejectedOptionsLeaveWhatWasSet) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: no output
    uint64_t threshold;
    bool update;
    bool noop;
    platform::Duration timeframe;
  };
  // Parsing stops at the first bad argument, so flags before it keep their new values and flags
  // after it are never applied. A failed number leaves its flag at 0, or at the largest uint64
  // when the value is too big.
  const Case cases[] = {
      {{"-threshold=abc", "-update"},
       "invalid value \"abc\" for flag -threshold: parse error",
       0,
       false,
       false,
       hours(48)},
      {{"-noop", "-threshold", "18446744073709551616", "-update"},
       "invalid value \"18446744073709551616\" for flag -threshold: value out of range",
       std::numeric_limits<uint64_t>::max(),
       false,
       true,
       hours(48)},
      {{"-timeframe=soon", "-update"},
       "invalid value \"soon\" for flag -timeframe: parse error",
       50,
       false,
       false,
       platform::Duration(0)},
      {{"-update", "-noop=maybe"},
       "invalid boolean value \"maybe\" for -noop: parse error",
       50,
       true,
       false,
       hours(48)},
      {{"-update", "-verbose", "-noop"}, "flag provided but not defined: -verbose", 50, true, false, hours(48)},
      {{"-noop", "-threshold"}, "flag needs an argument: -threshold", 50, false, true, hours(48)},
      {{"---update"}, "bad flag syntax: ---update", 50, false, false, hours(48)},
      {{"extra", "-update"}, "", 50, false, false, hours(48)},
      {{"-noop", "--", "-update"}, "", 50, false, true, hours(48)},
      {{"-threshold", "5", "-threshold=0"}, "", 0, false, false, hours(48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out_.str("");
    auto parsed = parseFlags("zavik-pkg-watcher", c.args);
    // Every error prints its message followed by the full usage text.
    EXPECT_EQ(out_.str(), c.message.empty() ? "" : c.message + "\n" + ExpectedUsage());
    // Every message stops the run; a parse that merely ended early does not.
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.has_value());
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), c.message);
    }
    EXPECT_EQ(options.threshold, c.threshold);
    EXPECT_EQ(options.update, c.update);
    EXPECT_EQ(options.noop, c.noop);
    EXPECT_EQ(options.timeframe, c.timeframe);
  }
}

TEST_F(OptionsTest, HelpAmongOptions) {
  // Help also stops the parse: -update before it is applied, -noop after it is not.
  EXPECT_TRUE(parseFlags("zavik-pkg-watcher", {"-update", "--help", "-noop"}).has_value());
  EXPECT_EQ(out_.str(), ExpectedUsage());
  EXPECT_TRUE(options.update);
  EXPECT_FALSE(options.noop);
}

TEST_F(OptionsTest, EachParseStartsFromTheDefaults) {
  // Each parse begins from the defaults, so nothing from this call survives the next one.
  parseFlags("p", {"-update", "-dependencies=x", "-threshold=3"});
  ASSERT_TRUE(options.update);
  parseFlags("p", {"-h"});
  EXPECT_FALSE(options.update);
  EXPECT_EQ(options.threshold, 50u);
  EXPECT_EQ(options.dependency_list.names(), std::vector<std::string>{"corvane-php-daemon"});
  // The usage shows the default list, not the one of the earlier parse.
  EXPECT_NE(out_.str().find("(default corvane-php-daemon)"), std::string::npos);
}

TEST_F(OptionsTest, DependenciesOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  // Values are split at commas only, with no trimming; an empty value gives a single empty name,
  // and a repeated flag replaces the list.
  const Case cases[] = {
      {{"-dependencies=a,b"}, {"a", "b"}},
      {{"-dependencies="}, {""}},
      {{"-dependencies", "a, b"}, {"a", " b"}},
      {{"-dependencies=a,b", "-dependencies=c"}, {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    parseFlags("p", c.args);
    EXPECT_EQ(options.dependency_list.names(), c.names);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST(DependenciesTest, SetAndString) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string joined;
  };
  const Case cases[] = {
      {"", {""}, ""},
      {"a", {"a"}, "a"},
      {"a,b", {"a", "b"}, "a b"},
      {"a,,b", {"a", "", "b"}, "a  b"},
      {",,", {"", "", ""}, "  "},
      {"a, b ", {"a", " b "}, "a  b "},
      {"a,", {"a", ""}, "a "},
      {"x y,z", {"x y", "z"}, "x y z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set replaces the earlier names rather than appending to them; String joins the names with
    // single spaces.
    dependencies deps({"old", "list"});
    EXPECT_TRUE(deps.Set(c.text).has_value());
    EXPECT_EQ(deps.names(), c.names);
    EXPECT_EQ(deps.String(), c.joined);
  }
  EXPECT_EQ(dependencies().String(), "");
}

TEST_F(OptionsTest, CommandLine) {
  struct Case {
    std::vector<const char*> argv;
    int argc;
    std::string name;
    bool update;
    bool noop;
  };
  // The name returned is the last element of argv[0]: an empty name or argc of 0 gives ".", and
  // "//" gives "/".
  const Case cases[] = {
      {{"/usr/sbin/zavik-pkg-watcher", "-update", nullptr}, 2, "zavik-pkg-watcher", true, false},
      // Nothing past argc is read.
      {{"/usr/sbin/zavik-pkg-watcher", "-update", nullptr}, 1, "zavik-pkg-watcher", false, false},
      {{"junk/name", "-update", nullptr}, 0, ".", false, false},
      {{"", "-noop", nullptr}, 2, ".", false, true},
      {{"//", "-noop", "-update", nullptr}, 3, "/", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    EXPECT_EQ(ParseCommandLine(c.argc, c.argv.data()), c.name);
    EXPECT_EQ(options.update, c.update);
    EXPECT_EQ(options.noop, c.noop);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(OptionsTest, ARejectedOptionOnTheCommandLineIsAnError) {
  // An unknown flag is both returned as an error and printed with the usage.
  const char* argv[] = {"/usr/sbin/zavik-pkg-watcher", "-updat", nullptr};
  auto name = ParseCommandLine(2, argv);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().Message(), "flag provided but not defined: -updat");
  EXPECT_EQ(out_.str(), "flag provided but not defined: -updat\n" + ExpectedUsage());
}

TEST_F(OptionsTest, CommandLineNamesTheUsage) {
  // The trailing slash is dropped, so the usage heading still uses the plain program name.
  const char* argv[] = {"/usr/sbin/zavik-pkg-watcher/", "-h", nullptr};
  ParseCommandLine(2, argv);
  EXPECT_EQ(out_.str(), ExpectedUsage());
}

}  // namespace
}  // namespace watcher
