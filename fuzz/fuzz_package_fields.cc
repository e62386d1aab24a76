// The readers of a package file's fields in the package tools' output:
// dpkg-deb --field (first byte even) and rpm -qp --qf (first byte odd).
//
// Invariants: every field read is a non-empty piece of the output; an rpm
// field holds no white space and stands on the marked line; the only errors
// are the reader's for a line too long and the one for missing fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "packagemanager/debianlike.h"
#include "packagemanager/rhel.h"
#include "platform/reader.h"
#include "platform/text.h"

namespace {

void Deb(std::string_view output) {
  const std::vector<std::string> wanted = {"Package", "Version", "Architecture"};
  const auto values = packagemanager::parseDebFields(output, wanted, "p");
  if (!values) {
    FUZZ_CHECK(values.error().Is(platform::ErrTooLong) ||
               values.error().Message().starts_with("package file p: no field "));
    return;
  }
  FUZZ_CHECK(values->size() == wanted.size());
  for (const auto& value : *values) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(platform::TrimSpace(value) == value);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(output.find(value) != std::string_view::npos);
  }
}

void Rpm(std::string_view output) {
  const auto fields = packagemanager::parseRpmFields(output, "p");
  if (!fields) {
    FUZZ_CHECK(fields.error().Is(platform::ErrTooLong) ||
               fields.error().Message() == "package file p: no fields in the output of rpm");
    return;
  }
  const size_t mark = output.find("zavik-fields");
  FUZZ_CHECK(mark != std::string_view::npos);
  for (const std::string* field : {&fields->name, &fields->version, &fields->arch}) {
    FUZZ_CHECK(platform::Fields(*field).size() == 1 && platform::Fields(*field)[0] == *field);
    FUZZ_CHECK(output.find(*field, mark) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::SplitOnFirstByte(data, size, Deb, Rpm);
}
