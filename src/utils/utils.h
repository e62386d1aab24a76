// The operating-system release this program runs on, read once at start-up.
#pragma once

#include <map>
#include <string>

#include "platform/fs.h"

namespace utils {

// Every file access of this package.
extern platform::FileSystem* fs;

// The release keys: those of "/etc/os-release" as spelled there, or only
// "ID" and "VERSION_ID" taken from "/etc/system-release", or none. Filled
// by InitOsRelease; tests may set it directly.
extern std::map<std::string, std::string> osRelease;

// Compiles the release pattern and fills osRelease through fs. Called once,
// first thing in main; nothing is logged or reported, an unreadable release
// leaves osRelease empty.
void InitOsRelease();

// The "ID" value, lower-cased; empty when absent.
std::string OsName();
// The "VERSION_ID" value, lower-cased; empty when absent.
std::string OsVersion();

// Reads the release files (internal to InitOsRelease; open for tests).
std::map<std::string, std::string> readOsRelease();

}  // namespace utils
