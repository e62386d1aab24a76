// The option parser and the duration parser.
//
// An input whose first byte is even is a duration text; otherwise the rest
// is the argument vector, arguments separated by NUL bytes. Invariants: a
// duration that parses prints to a text that parses back to the same value;
// the options a parse leaves, written back as arguments, parse to the same
// options.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/duration.h"
#include "watcher/options.h"

namespace {

void CheckDuration(std::string_view text) {
  const auto d = platform::ParseDuration(text);
  if (!d) return;
  const std::string printed = platform::FormatDuration(*d);
  const auto again = platform::ParseDuration(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *d);
}

std::vector<std::string> AsArguments(const watcher::Options& o) {
  // Joined at commas by position: a name may be empty.
  std::string deps;
  const std::vector<std::string>& names = o.dependency_list.names();
  for (size_t i = 0; i < names.size(); ++i) deps += (i == 0 ? "" : ",") + names[i];
  return {"-package=" + o.package_name,
          "-dependencies=" + deps,
          "-sentrydsn=" + o.sentry_dsn,
          "-timeframe=" + platform::FormatDuration(o.timeframe),
          "-threshold=" + std::to_string(o.threshold),
          std::string("-logging=") + (o.logging ? "true" : "false"),
          std::string("-update=") + (o.update ? "true" : "false"),
          std::string("-noop=") + (o.noop ? "true" : "false"),
          "-pidfile=" + o.pidfile,
          "-pidfile-timeout=" + platform::FormatDuration(o.pidfile_timeout)};
}

bool Same(const watcher::Options& a, const watcher::Options& b) {
  return a.package_name == b.package_name && a.dependency_list.names() == b.dependency_list.names() &&
         a.sentry_dsn == b.sentry_dsn && a.timeframe == b.timeframe && a.threshold == b.threshold &&
         a.logging == b.logging && a.update == b.update && a.noop == b.noop && a.pidfile == b.pidfile &&
         a.pidfile_timeout == b.pidfile_timeout;
}

void CheckOptions(std::string_view rest) {
  std::vector<std::string> args;
  if (!rest.empty()) {
    for (size_t from = 0;;) {
      const size_t nul = rest.find('\0', from);
      args.emplace_back(rest.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }
  std::ostringstream out;
  watcher::SetFlagOutput(&out);
  // A rejected option still leaves the values set before it.
  static_cast<void>(watcher::parseFlags("fuzz", args));
  const watcher::Options parsed = watcher::options;
  std::ostringstream out_again;
  watcher::SetFlagOutput(&out_again);
  const bool reparsed = watcher::parseFlags("fuzz", AsArguments(parsed)).has_value();
  watcher::SetFlagOutput(nullptr);
  FUZZ_CHECK(reparsed);
  FUZZ_CHECK(out_again.str().empty());
  FUZZ_CHECK(Same(parsed, watcher::options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::SplitOnFirstByte(data, size, CheckDuration, CheckOptions);
}
