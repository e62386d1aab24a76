#include "utils/utils.h"

#include <re2/re2.h>

#include "platform/reader.h"
#include "platform/text.h"

namespace utils {

platform::FileSystem* fs = &platform::OsFileSystem();
std::map<std::string, std::string> osRelease;

namespace {

constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kSystemReleasePath[] = "/etc/system-release";
// Real release files hold a few hundred bytes; nothing beyond this is read.
constexpr size_t kMaxReleaseFileBytes = 4096;

// "CentOS Linux release 7.9.2009 (Core)" gives centos and 7. The pattern
// is ASCII and matched byte by byte (Latin-1), so that a byte that is not
// UTF-8 is one more character, not a place where nothing matches. RE2's \s
// leaves out the vertical tab, which the rest of this program counts as
// white space.
const RE2& releasePattern() {
  static const RE2 pattern(R"(^[[:space:]]*([^[:space:]]+).*release[[:space:]]*(\d+))", [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return pattern;
}

std::string valueOf(const std::string& key) {
  const auto it = osRelease.find(key);
  return it == osRelease.end() ? std::string() : platform::ToLowerAscii(it->second);
}

// KEY=value lines; the key stays as written (blanks before '=' included),
// the value loses every double quote at either end and nothing else.
void parseOsRelease(platform::File& file, std::map<std::string, std::string>& release) {
  platform::Scanner lines(file);
  // A line too long for the reader ends the reading; the keys read so far stay.
  while (lines.Scan()) {
    const std::string_view line = platform::TrimSpace(lines.Token());
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    release[std::string(line.substr(0, eq))] = std::string(value);
  }
}

}  // namespace

std::map<std::string, std::string> readOsRelease() {
  std::map<std::string, std::string> release;
  if (auto file = fs->Open(kOsReleasePath); file) {
    // The fallback is for systems without os-release, not for an incomplete one.
    parseOsRelease(**file, release);
    return release;
  }
  auto content = fs->ReadFile(kSystemReleasePath, kMaxReleaseFileBytes);
  if (!content) return release;
  std::string id;
  std::string version;
  if (RE2::PartialMatch(*content, releasePattern(), &id, &version)) {
    release["ID"] = platform::ToLowerAscii(id);
    release["VERSION_ID"] = version;
  }
  return release;
}

void InitOsRelease() {
  releasePattern();
  osRelease = readOsRelease();
}

std::string OsName() { return valueOf("ID"); }

std::string OsVersion() { return valueOf("VERSION_ID"); }

}  // namespace utils
