// The os-release and system-release reader.
//
// The first byte says which file exists; the rest is its content.
// Invariants: an os-release key and its value come from one line of the file,
// the value without double quotes at either end; a system-release gives both
// an ID and a VERSION_ID or neither, the ID a lower-cased word of the file and
// the version its digits.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "fakes/fake_fs.h"
#include "platform/text.h"
#include "utils/utils.h"

namespace {

bool HasSpace(std::string_view s) {
  for (const char c : s) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool os_release = (data[0] & 1) != 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  fakes::FakeFileSystem fake;
  fake.AddFile(os_release ? "/etc/os-release" : "/etc/system-release", content);
  utils::fs = &fake;
  utils::InitOsRelease();
  const auto& release = utils::osRelease;
  if (os_release) {
    for (const auto& [key, value] : release) {
      FUZZ_CHECK(!value.starts_with('"') && !value.ends_with('"'));
      FUZZ_CHECK(key.find('=') == std::string::npos && key.find('\n') == std::string::npos);
      FUZZ_CHECK(value.find('\n') == std::string::npos);
      FUZZ_CHECK(content.find(key + "=") != std::string::npos);
      FUZZ_CHECK(content.find(value) != std::string::npos);
    }
    return 0;
  }
  FUZZ_CHECK(release.empty() || release.size() == 2);
  if (release.empty()) return 0;
  const std::string& id = release.at("ID");
  const std::string& version = release.at("VERSION_ID");
  FUZZ_CHECK(!id.empty() && !version.empty());
  FUZZ_CHECK(!HasSpace(id));
  FUZZ_CHECK(platform::ToLowerAscii(id) == id && utils::OsName() == id);
  FUZZ_CHECK(platform::ToLowerAscii(content).find(id) != std::string::npos);
  for (const char c : version) FUZZ_CHECK(c >= '0' && c <= '9');
  FUZZ_CHECK(content.find(version) != std::string::npos);
  return 0;
}
