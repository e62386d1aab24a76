/*
 * Keeps this run's option values in the global `options` and fills them from the command line.
 * ParseCommandLine splits the argument vector into a program name and the rest, and parseFlags
 * binds each Options field to its flag in a fresh platform::FlagSet, with the defaults of a new
 * DefaultOptions, then parses. Parser messages go to the stream that SetFlagOutput stored.
 */
#include "watcher/options.h"

#include <chrono>

namespace watcher {

namespace {

// Null until SetFlagOutput sets it; each parseFlags call hands it to its FlagSet.
std::ostream* flag_output = nullptr;

}  // namespace

platform::Status dependencies::Set(std::string_view text) {
  names_.clear();
  size_t start = 0;
  // Each comma closes one piece: "a,,b" gives "a", "", "b", and "a," gives "a" here and an empty
  // name after the loop.
  for (size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', start)) {
    names_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  names_.emplace_back(text.substr(start));
  return {};
}

std::string dependencies::String() const {
  std::string joined;
  for (size_t i = 0; i < names_.size(); ++i) {
    // A separator goes only between names, so {"x", "y"} gives "x y" and an empty list gives an
    // empty text.
    if (i > 0) joined += ' ';
    joined += names_[i];
  }
  return joined;
}

Options DefaultOptions() {
  return Options{
      .package_name = "corvane-php-zavik",
      .dependency_list = dependencies({"corvane-php-daemon"}),
      .sentry_dsn = WATCHER_DEFAULT_SENTRY_DSN,
      .timeframe = std::chrono::hours(48),
      .threshold = 50,
      .logging = false,
      .update = false,
      .noop = false,
      .pidfile = "/var/run/zavik-pkg-watcher.pid",
      .pidfile_timeout = std::chrono::minutes(5),
  };
}

// Filled once at static initialization; ResetOptions and parseFlags change it afterwards.
Options options = DefaultOptions();

void ResetOptions() { options = DefaultOptions(); }

std::ostream* SetFlagOutput(std::ostream* out) {
  std::ostream* previous = flag_output;
  flag_output = out;
  return previous;
}

platform::Status parseFlags(std::string_view programName, const std::vector<std::string>& args) {
  // A fresh copy, so the flag defaults do not depend on values that an earlier parse left in
  // `options`.
  const Options defaults = DefaultOptions();
  platform::FlagSet set{std::string(programName)};
  set.SetOutput(flag_output);
  set.StringVar(&options.package_name, "package", defaults.package_name, "Package Name");
  // Var shows the list it is given as the default, so start from the default list.
  options.dependency_list = defaults.dependency_list;
  set.Var(&options.dependency_list, "dependencies", "Package Dependency list separated by ','");
  set.StringVar(&options.sentry_dsn, "sentrydsn", defaults.sentry_dsn, "Sentry data source");
  set.DurationVar(&options.timeframe, "timeframe", defaults.timeframe,
                  "Timeframe in which segfaults are accounted for");
  set.Uint64Var(&options.threshold, "threshold", defaults.threshold,
                "Threshold after which downgrade and firing sentry exception occurs");
  set.BoolVar(&options.logging, "logging", defaults.logging, "Enable syslog logging");
  set.BoolVar(&options.update, "update", defaults.update, "Update");
  set.BoolVar(&options.noop, "noop", defaults.noop, "Do not perform any system modification action");
  set.StringVar(&options.pidfile, "pidfile", defaults.pidfile, "pid file for the running binary");
  set.DurationVar(&options.pidfile_timeout, "pidfile-timeout", defaults.pidfile_timeout,
                  "time to wait until pid file can be acquired");
  // The parser has printed its message and the usage. A help request lets
  // the run go on with the values set so far; a rejected option does not, as
  // a typo would otherwise run another job than the one meant.
  auto parsed = set.Parse(args);
  if (!parsed && parsed.error() == platform::ErrHelp()) return {};
  return parsed;
}

platform::Result<std::string> ParseCommandLine(int argc, const char* const* argv) {
  std::string argv0;
  std::vector<std::string> args;
  // With argc 0 both stay empty, and no entry of argv is read.
  if (argc > 0) {
    argv0 = argv[0];
    args.assign(argv + 1, argv + argc);
  }
  // The same name heads the usage text and is the returned result.
  std::string name = platform::ProgramName(argv0);
  if (auto parsed = parseFlags(name, args); !parsed) return std::unexpected(parsed.error());
  return name;
}

}  // namespace watcher
