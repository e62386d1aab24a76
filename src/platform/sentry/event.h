// Error events and their envelope, in the service's wire format.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/sentry/stacktrace.h"

namespace platform::sentry {

using Tags = std::map<std::string, std::string>;

// Deepest chain of wrapped errors put into one event.
inline constexpr int kMaxErrorDepth = 10;

// Longest text of an event (a message, a tag's name or value): a longer one
// keeps its head and its tail around a marker that says how many bytes were
// left out (CutText), so that an event stays well inside what the service
// accepts (about 1 MB) however much output a failed tool printed.
inline constexpr size_t kMaxEventText = 16 * 1024;

// Name and version this client reports itself as.
const std::string& SdkName();
const std::string& SdkVersion();

// 32 lowercase hexadecimal digits of a random (version 4) UUID.
std::string NewEventId();

// RFC 3339 in UTC with microseconds, e.g. "2024-03-03T09:05:07.000123Z".
std::string FormatTimestamp(Time t);

struct EventParts {
  std::string event_id;
  Time timestamp;
  Tags tags;
  std::vector<Frame> frames;  // caller first; empty: no stack trace
  nlohmann::json os;          // the "os" context; null: none
};

// One event of level error: the chain of `err` as exception values, the
// innermost cause first and `err` last (at most kMaxErrorDepth, cutting the
// innermost ones), with the frames on `err`'s value. Every text is cut to
// kMaxEventText.
nlohmann::json BuildEvent(const Error& err, const EventParts& parts);

// The "os" context of this machine (kernel name and release).
nlohmann::json LocalOsContext();

// The event as an envelope of one item, ready to POST.
std::string BuildEnvelope(const nlohmann::json& event, Time sent_at);

// JSON text of a value; invalid UTF-8 in texts becomes U+FFFD instead of
// failing, since error messages may carry arbitrary bytes.
std::string DumpJson(const nlohmann::json& value);

}  // namespace platform::sentry
