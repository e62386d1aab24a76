// The program's ten command-line options.
//
// The run reads `options` after parseFlags (or ParseCommandLine) has
// filled it. Parser messages and the usage text go to the standard error
// stream unless SetFlagOutput says otherwise.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/flags.h"

namespace watcher {

// The dependency package names of -dependencies.
class dependencies final : public platform::FlagValue {
 public:
  dependencies() = default;
  explicit dependencies(std::vector<std::string> names) : names_(std::move(names)) {}

  // Replaces the whole list by the pieces of `text` split at every comma.
  // Blanks are kept; an empty text gives one empty name. Never fails.
  platform::Status Set(std::string_view text) override;
  // The names joined with single spaces.
  std::string String() const override;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// One field per option.
struct Options {
  std::string package_name;            // -package
  dependencies dependency_list;        // -dependencies
  std::string sentry_dsn;              // -sentrydsn
  platform::Duration timeframe;        // -timeframe
  uint64_t threshold;                  // -threshold
  bool logging;                        // -logging
  bool update;                         // -update
  bool noop;                           // -noop
  std::string pidfile;                 // -pidfile
  platform::Duration pidfile_timeout;  // -pidfile-timeout
};

// The values the options hold when not given. The -sentrydsn default is the
// build setting WATCHER_DEFAULT_SENTRY_DSN.
Options DefaultOptions();

// The option values of this run; the defaults until parsed.
extern Options options;

// Puts every option back to its default.
void ResetOptions();

// Sends the parser's messages and usage text to `out` (the standard error
// stream when null). Returns the previous setting.
std::ostream* SetFlagOutput(std::ostream* out);

// Parses `args` (the arguments after the program name) into `options`,
// starting from the defaults. A rejected option or a help request prints
// the parser's message and the usage text under `programName`. Gives the
// parser's error for a rejected option, after which the run must not go on;
// a help request is no error, and the run goes on with the options parsed
// before it.
platform::Status parseFlags(std::string_view programName, const std::vector<std::string>& args);

// Takes the program name from the first entry of the argument vector (see
// platform::ProgramName) and parses the rest with parseFlags. Reads no
// further than argc; an empty vector counts as an empty first entry, so the
// name is ".". Gives the program name, or the error of a rejected option.
platform::Result<std::string> ParseCommandLine(int argc, const char* const* argv);

}  // namespace watcher
