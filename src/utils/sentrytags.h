// The site tags of error reports, read from a small JSON file.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/errors.h"

namespace utils {

// Tag name to tag text.
using SentryTags = std::map<std::string, std::string>;

// The tag file of this machine.
inline constexpr const char* kSentryTagsPath = "/var/corvane/.sentry_tags";

// loadSentryTags of kSentryTagsPath, its error dropped.
SentryTags GetSentryTags();

// Reads `path` whole through utils::fs and decodes it as one JSON object,
// every member a tag whose text is sentryTagText of its value; a later
// duplicate name wins. Every number is read as a double, an integer -0
// keeping its sign; a byte that is not UTF-8 becomes U+FFFD. The literal
// null gives no tags and no error. A file that cannot be read, is not one
// JSON object (trailing text, a byte-order mark and a NUL included), nests
// arrays and objects deeper than 64 levels or holds a number too large for
// a double gives an error (and no tags).
platform::Result<SentryTags> loadSentryTags(const std::string& path);

// The text of a decoded JSON value, as Go's "%v" prints the value decoded
// into a generic one: strings bare, numbers as the shortest text that reads
// back as the same double (plain for decimal exponents -4 to 5, otherwise
// d.ddde±XX), true/false, "<nil>", "[a 1 true]", "map[a:x b:2]".
std::string sentryTagText(const nlohmann::json& value);

}  // namespace utils
