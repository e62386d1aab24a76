// The reader of `apt-cache policy` output.
//
// Invariants: a candidate is the trimmed rest of a line, after the first
// line, that holds "candidate:" in some letter case; an error is the reader's
// for a line too long, or the lower-cased first line when that line says
// "unable to locate package".
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "packagemanager/debianlike.h"
#include "platform/reader.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto candidate = packagemanager::parsePolicyCandidate(output);
  const std::string lower = platform::ToLowerAscii(output);
  if (!candidate) {
    if (candidate.error().Is(platform::ErrTooLong)) return 0;
    const std::string& message = candidate.error().Message();
    FUZZ_CHECK(message.contains("unable to locate package"));
    FUZZ_CHECK(lower.starts_with(message));
    FUZZ_CHECK(message.find('\n') == std::string::npos);
    return 0;
  }
  if (candidate->empty()) return 0;
  FUZZ_CHECK(platform::TrimSpace(*candidate) == *candidate);
  FUZZ_CHECK(candidate->find('\n') == std::string::npos);
  const size_t first_line_end = output.find('\n');
  FUZZ_CHECK(first_line_end != std::string_view::npos);
  // The candidate follows the marker on one line after the first.
  bool found = false;
  for (size_t at = output.find(*candidate, first_line_end); !found && at != std::string_view::npos;
       at = output.find(*candidate, at + 1)) {
    const size_t line_start = output.rfind('\n', at) + 1;
    found = lower.substr(line_start, at - line_start).contains("candidate:");
  }
  FUZZ_CHECK(found);
  return 0;
}
