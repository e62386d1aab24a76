/*
 * Turns an error and its gathered parts into the service's JSON event, and wraps that event in an
 * envelope. BuildEvent walks the cause chain into exception values, puts the stack on the
 * outermost one and adds tags and OS context only when present; BuildEnvelope serialises the event
 * with DumpJson and puts a header line and an item line with its byte length in front.
 */
#include "platform/sentry/event.h"

#include <sys/utsname.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/random.h"

#include "platform/text.h"

#ifndef WATCHER_VERSION
// Used when the build defines no version.
#define WATCHER_VERSION "0.0.0"
#endif

namespace platform::sentry {
namespace {

std::string Hex(uintptr_t v) {
  std::array<char, 24> buf{};
  std::snprintf(buf.data(), buf.size(), "0x%" PRIxPTR, v);
  return buf.data();
}

nlohmann::json FrameJson(const Frame& f) {
  nlohmann::json j = {{"instruction_addr", Hex(f.instruction_addr)}};
  // symbol_addr is written only along with a function name, and image_addr only along with a
  // package.
  if (!f.function.empty()) {
    j["function"] = CutText(f.function, kMaxEventText);
    j["symbol_addr"] = Hex(f.symbol_addr);
  }
  if (!f.package.empty()) {
    j["package"] = f.package;
    j["image_addr"] = Hex(f.image_addr);
  }
  return j;
}

nlohmann::json SdkJson() { return {{"name", SdkName()}, {"version", SdkVersion()}}; }

}  // namespace

const std::string& SdkName() {
  static const std::string name = "zavik.native";
  return name;
}

const std::string& SdkVersion() {
  static const std::string version = WATCHER_VERSION;
  return version;
}

std::string NewEventId() {
  std::array<unsigned char, 16> bytes{};
  RandomBytes(bytes);
  // These set the version nibble to 4 and the variant bits to binary 10, so the 32 digits form a
  // version 4 UUID without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(32);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    id += kDigits[b >> 4];
    id += kDigits[b & 0x0f];
  }
  return id;
}

std::string FormatTimestamp(Time t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(micros / 1000000);
  auto frac = micros % 1000000;
  // Division truncates toward zero, so a time before the epoch borrows a second: -1 µs gives secs
  // 0 and frac -1, then secs -1 and frac 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 48> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf.data();
}

nlohmann::json BuildEvent(const Error& err, const EventParts& parts) {
  std::vector<Error> chain;
  // Gathered outermost first and stopped at kMaxErrorDepth, so a deeper chain loses its innermost
  // causes; the reversal below puts the innermost kept cause first.
  for (Error e = err; e && static_cast<int>(chain.size()) < kMaxErrorDepth; e = e.Cause()) chain.push_back(e);
  nlohmann::json values = nlohmann::json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    values.push_back({{"type", it->TypeName()}, {"value", CutText(it->Message(), kMaxEventText)}});
  }
  // An absent error yields an empty chain; the event still gets one value built from err itself.
  if (values.empty()) values.push_back({{"type", err.TypeName()}, {"value", CutText(err.Message(), kMaxEventText)}});
  if (!parts.frames.empty()) {
    nlohmann::json frames = nlohmann::json::array();
    for (const Frame& f : parts.frames) frames.push_back(FrameJson(f));
    values.back()["stacktrace"] = {{"frames", std::move(frames)}, {"instruction_addr_adjustment", "all"}};
  }
  nlohmann::json event = {
      {"event_id", parts.event_id},
      {"timestamp", FormatTimestamp(parts.timestamp)},
      {"platform", "native"},
      {"level", "error"},
      {"exception", {{"values", std::move(values)}}},
      {"sdk", SdkJson()},
  };
  if (!parts.tags.empty()) {
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [name, value] : parts.tags) tags[CutText(name, kMaxEventText)] = CutText(value, kMaxEventText);
    event["tags"] = std::move(tags);
  }
  if (!parts.os.is_null()) event["contexts"] = {{"os", parts.os}};
  return event;
}

nlohmann::json LocalOsContext() {
  struct utsname u{};
  if (uname(&u) != 0) return nullptr;
  return {{"name", u.sysname}, {"kernel_version", u.release}};
}

std::string DumpJson(const nlohmann::json& value) {
  // -1 gives compact output on one line, which the newline-separated envelope needs; non-ASCII
  // text is written as raw UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BuildEnvelope(const nlohmann::json& event, Time sent_at) {
  const std::string payload = DumpJson(event);
  nlohmann::json header = {{"sent_at", FormatTimestamp(sent_at)}, {"sdk", SdkJson()}};
  if (event.contains("event_id")) header["event_id"] = event["event_id"];
  // length is the byte count of the serialised payload, after any invalid UTF-8 was replaced.
  const nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return DumpJson(header) + "\n" + DumpJson(item) + "\n" + payload + "\n";
}

}  // namespace platform::sentry
