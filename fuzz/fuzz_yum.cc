// The reader of `yum list available` output.
//
// Invariants: a version is one white-space-free field of the output, and it
// is found only after an "Available Packages" header; the only error is the
// reader's for a line too long.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "packagemanager/rhel.h"
#include "platform/reader.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto version = packagemanager::parseAvailableVersion(output);
  if (!version) {
    FUZZ_CHECK(version.error().Is(platform::ErrTooLong));
    return 0;
  }
  if (version->empty()) return 0;
  FUZZ_CHECK(platform::Fields(*version).size() == 1 && platform::Fields(*version)[0] == *version);
  const std::string lower = platform::ToLowerAscii(output);
  const size_t header = lower.find("available packages");
  FUZZ_CHECK(header != std::string::npos);
  FUZZ_CHECK(output.find(*version, header) != std::string::npos);
  return 0;
}
