// A small command-line option parser.
//
// Options are written "-name", "--name", "-name=value" or, for options that
// are not boolean, "-name value". Booleans take a value only after "=".
// Parsing stops at the first argument that does not start with a hyphen, at
// a lone "-", or after "--" (which is consumed). An option given twice keeps
// the later value. "-h"/"-help" (when not defined) print the usage text and
// stop the parse with ErrHelp().
//
// Every error stops the parse at the offending argument; its message is
// written to the output as one line, followed by the usage text, and is
// returned to the caller. Nothing ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// A value of an option of a type of the caller's own.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes the value from its text; an error makes it an invalid value.
  virtual Status Set(std::string_view text) = 0;
  // The value as text; an empty text stands for the zero value, whose
  // default the usage text leaves out.
  virtual std::string String() const = 0;

 protected:
  FlagValue() = default;
  FlagValue(const FlagValue&) = default;
  FlagValue& operator=(const FlagValue&) = default;
};

// The error Parse returns after printing the usage for "-h" or "-help".
const Error& ErrHelp();

// The last element of a path as the program's name: what follows the final
// slash, trailing slashes ignored; "/" for a path of only slashes and "."
// for an empty one.
std::string ProgramName(std::string_view argv0);

class FlagSet {
 public:
  // `name` is shown in the first line of the usage text.
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where messages and the usage text go; the standard error stream when
  // null (the default). The stream must outlive the parse.
  void SetOutput(std::ostream* out) { out_ = out; }

  // Define an option bound to the caller's variable, which must outlive the
  // FlagSet. The variable is set to `value` now, and the usage text shows
  // that default unless it is the zero value. A back-quoted word in `usage`
  // names the option's argument in the usage text instead of the type word.
  // Defining a name twice, or a name that starts with "-" or holds "=",
  // makes Parse fail with that error before it looks at any argument.
  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  void DurationVar(Duration* p, std::string_view name, Duration value, std::string_view usage);
  // The default shown is v->String() at this moment.
  void Var(FlagValue* v, std::string_view name, std::string_view usage);

  // Parses the arguments (without the program name). Returns the error that
  // stopped it, ErrHelp() for a help request, or nothing.
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the parse stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" followed by the option list.
  void Usage() const;
  // The option list: each option sorted by name, with its usage and default.
  void PrintDefaults() const;

 private:
  struct Flag;
  enum class Kind { kString, kBool, kUint64, kDuration, kValue };

  void Define(std::unique_ptr<FlagValue> owned, FlagValue* value, Kind kind, std::string_view name,
              std::string_view usage);
  // One argument (and perhaps its value). Sets `more` when an option was
  // taken and the parse goes on.
  Status ParseOne(const std::vector<std::string>& args, bool& more);
  Status SetValue(Flag& flag, std::string_view name, std::string_view value);
  Error Fail(std::string message) const;
  std::ostream& Out() const;

  std::string name_;
  std::ostream* out_ = nullptr;
  // Sorted by name, which is the order of the usage text.
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  Error define_error_;
  size_t pos_ = 0;
  std::vector<std::string> rest_;
};

}  // namespace platform
