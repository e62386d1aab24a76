/*
 * Binds command-line options to the caller's variables and parses arguments into them. StringVar,
 * BoolVar, Uint64Var and DurationVar each wrap the variable in a small FlagValue adapter, and
 * Define records it in a name-sorted map together with the default text it shows at that moment.
 * Parse resets its position and calls ParseOne once per option until an argument is not an option,
 * "--" is met or an error occurs; the arguments from the stop position on are kept as the rest. A
 * bad definition is remembered and returned by the next Parse before any argument is read. Each
 * parse error goes through Fail, which writes the message and the usage text built by
 * PrintDefaults.
 */
#include "platform/flags.h"

#include <iostream>
#include <limits>
#include <utility>

#include "platform/duration.h"

namespace platform {

namespace {

// The static is built once, so every call returns the same Error, and callers can test for it by
// identity with Is.
const Error& ErrParse() {
  static const Error err = Error::New("parse error");
  return err;
}

const Error& ErrRange() {
  static const Error err = Error::New("value out of range");
  return err;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, where a base prefix counts as
// a digit: "1_000", "0x_ff" and "0_7" pass; "_1", "1_", "1__0" do not.
bool UnderscoresOk(std::string_view s) {
  // Traced on "0x_ff": the prefix sets '0', so the underscore is allowed; 'f' sets '0' again, and
  // the text ends on '0', so it passes. On "1__0", the second underscore finds '_' and fails.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDecimalDigit(s[i]) || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A byte that is neither a digit nor an underscore must not follow an underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned 64-bit number in decimal, or with the prefix 0x (hex), 0 or 0o
// (octal), 0b (binary). A bad text gives 0 and ErrParse(); a number too large
// gives the largest value and ErrRange().
Status ParseUint64(std::string_view text, uint64_t& out) {
  // Clearing first means every parse error leaves 0 behind, as the contract above states.
  out = 0;
  if (text.empty()) return std::unexpected(ErrParse());
  std::string_view s = text;
  unsigned base = 10;
  if (s[0] == '0') {
    const char prefix = s.size() >= 3 ? Lower(s[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Any n at or above the cutoff overflows when multiplied by the base. For base 10 the cutoff is
  // 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDecimalDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return std::unexpected(ErrParse());
    }
    if (digit >= base) return std::unexpected(ErrParse());
    if (n >= cutoff) {
      out = kMax;
      return std::unexpected(ErrRange());
    }
    n *= base;
    const uint64_t next = n + digit;
    // This catches a carry that the cutoff lets through. On "18446744073709551616", n is
    // 1844674407370955161, which is below the cutoff; n*10 plus 6 wraps, so the result is the
    // largest value with ErrRange.
    if (next < n) {
      out = kMax;
      return std::unexpected(ErrRange());
    }
    n = next;
  }
  // The placement of underscores is checked on the whole text, prefix included, and only once
  // every digit has been accepted.
  if (underscores && !UnderscoresOk(text)) return std::unexpected(ErrParse());
  out = n;
  return {};
}

// The words a boolean option takes; anything else gives false and ErrParse().
Status ParseBool(std::string_view s, bool& out) {
  out = false;
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return {};
  return std::unexpected(ErrParse());
}

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // Any text is accepted, so a string option never fails.
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override { return ParseBool(text, *p_); }
  std::string String() const override { return *p_ ? "true" : "false"; }

 private:
  bool* p_;
};

class Uint64Value final : public FlagValue {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  Status Set(std::string_view text) override { return ParseUint64(text, *p_); }
  std::string String() const override { return std::to_string(*p_); }

 private:
  uint64_t* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status Set(std::string_view text) override {
    Result<Duration> d = ParseDuration(text);
    *p_ = d.value_or(Duration(0));
    if (!d) return std::unexpected(ErrParse());
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }

 private:
  Duration* p_;
};

}  // namespace

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

// Examples: "/usr/bin/tool/" gives "tool", "///" gives "/", and "tool" gives "tool".
std::string ProgramName(std::string_view argv0) {
  if (argv0.empty()) return ".";
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  if (argv0.empty()) return "/";
  const size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

// `owned` holds the adapter that a typed definer made, and it is null for Var, whose value stays
// the caller's. `def_value` is the default text taken at definition.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_value;
  Kind kind;
  std::unique_ptr<FlagValue> owned;
  FlagValue* value;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

std::ostream& FlagSet::Out() const { return out_ != nullptr ? *out_ : std::cerr; }

void FlagSet::StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage) {
  *p = std::move(value);
  auto v = std::make_unique<StringValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, Kind::kString, name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<BoolValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, Kind::kBool, name, usage);
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<Uint64Value>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, Kind::kUint64, name, usage);
}

void FlagSet::DurationVar(Duration* p, std::string_view name, Duration value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<DurationValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, Kind::kDuration, name, usage);
}

void FlagSet::Var(FlagValue* v, std::string_view name, std::string_view usage) {
  // No ownership passes, so `v` must outlive the FlagSet.
  Define(nullptr, v, Kind::kValue, name, usage);
}

void FlagSet::Define(std::unique_ptr<FlagValue> owned, FlagValue* value, Kind kind, std::string_view name,
                     std::string_view usage) {
  Error err;
  // Only the first failing check is reported. A rejected name is not added, and later definitions
  // still go in.
  if (name.starts_with('-')) {
    err = Errorf("flag %q begins with -", {name});
  } else if (name.find('=') != std::string_view::npos) {
    err = Errorf("flag %q contains =", {name});
  } else if (flags_.contains(name)) {
    err = Errorf("flag redefined: %s", {name});
  }
  if (err) {
    // A programming fault: keep the first one for Parse to return.
    if (!define_error_) define_error_ = err;
    return;
  }
  auto flag = std::make_unique<Flag>(
      Flag{std::string(name), std::string(usage), value->String(), kind, std::move(owned), value});
  flags_.emplace(std::string(name), std::move(flag));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // The reset lets Parse run again on a new list.
  pos_ = 0;
  rest_.clear();
  Status status;
  if (define_error_) {
    status = std::unexpected(define_error_);
  } else {
    bool more = true;
    while (more && status) status = ParseOne(args, more);
  }
  // The rest is taken on success and failure alike. Parsing {"-v", "file"} with -v boolean leaves
  // {"file"}. After an unknown option the rest starts past it, because pos_ was already advanced.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos_), args.end());
  return status;
}

Status FlagSet::ParseOne(const std::vector<std::string>& args, bool& more) {
  more = false;
  if (pos_ == args.size()) return {};
  const std::string& arg = args[pos_];
  // A lone "-" or a plain word ends the parse and stays in the rest.
  if (arg.size() < 2 || arg[0] != '-') return {};
  size_t hyphens = 1;
  if (arg[1] == '-') {
    hyphens = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++pos_;
      return {};
    }
  }
  std::string_view name = std::string_view(arg).substr(hyphens);
  // Arguments such as "---x" or "-=x" are refused without consuming them.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(Fail(Sprintf("bad flag syntax: %s", {arg})));
  }
  ++pos_;
  bool has_value = false;
  std::string_view value;
  // The name cannot begin with "=", so the search starts after its first byte.
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is offered only when no option named "help" or "h" is defined.
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(ErrHelp());
    }
    return std::unexpected(Fail(Sprintf("flag provided but not defined: -%s", {name})));
  }
  Flag& flag = *it->second;
  if (flag.kind == Kind::kBool) {
    // A boolean never takes the next argument, so in "-v false" the word "false" ends the parse
    // and stays in the rest.
    if (!has_value) value = "true";
  } else if (!has_value) {
    // A value of its own is required, even one that starts with a hyphen.
    if (pos_ == args.size()) return std::unexpected(Fail(Sprintf("flag needs an argument: -%s", {name})));
    value = args[pos_++];
  }
  // The parser's error appears through %v, for example: invalid value "abc" for flag -n: parse
  // error.
  if (Status set = flag.value->Set(value); !set) {
    if (flag.kind == Kind::kBool) {
      return std::unexpected(Fail(Sprintf("invalid boolean value %q for -%s: %v", {value, name, set.error()})));
    }
    return std::unexpected(Fail(Sprintf("invalid value %q for flag -%s: %v", {value, name, set.error()})));
  }
  more = true;
  return {};
}

// Each failure is a new error with no cause, so callers can tell only its text, not its identity.
Error FlagSet::Fail(std::string message) const {
  Out() << message << '\n';
  Usage();
  return Error::New(std::move(message));
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    Out() << "Usage:\n";
  } else {
    Out() << Sprintf("Usage of %s:\n", {name_});
  }
  PrintDefaults();
}

namespace {

// The argument name of the usage line and the usage without its back quotes.
// The first back-quoted word of the usage names the argument; otherwise the
// type word does.
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage, std::string_view type_word) {
  // For "read from `file`" this gives "file" and "read from file". An unclosed back quote leaves
  // the usage unchanged and falls back to the type word.
  const size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text = std::string(usage.substr(0, open)) + name + std::string(usage.substr(close + 1));
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(type_word), std::string(usage)};
}

}  // namespace

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string_view type_word;
    std::string_view zero;
    switch (flag->kind) {
      case Kind::kString:
        type_word = "string";
        zero = "";
        break;
      case Kind::kBool:
        // An empty type word means a boolean shows no argument name.
        type_word = "";
        zero = "false";
        break;
      case Kind::kUint64:
        type_word = "uint";
        zero = "0";
        break;
      case Kind::kDuration:
        type_word = "duration";
        zero = "0s";
        break;
      case Kind::kValue:
        type_word = "value";
        zero = "";
        break;
    }
    auto [arg_name, usage] = UnquoteUsage(flag->usage, type_word);
    // "  -v" is 4 bytes and keeps its usage on the same line; "  -n uint" is longer, so the usage
    // goes to an indented next line.
    std::string line = "  -" + name;
    if (!arg_name.empty()) line += " " + arg_name;
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) {
      line += c;
      // Each further line of a multi-line usage is indented the same way.
      if (c == '\n') line += "    \t";
    }
    // The default is shown only when it differs from the zero text of its kind. A Var whose
    // String() was empty is left out, and a string default is quoted.
    if (flag->def_value != zero) {
      line += Sprintf(flag->kind == Kind::kString ? " (default %q)" : " (default %v)", {flag->def_value});
    }
    line += '\n';
    Out() << line;
  }
}

}  // namespace platform
