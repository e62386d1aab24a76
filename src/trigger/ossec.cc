#include "trigger/ossec.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/text.h"
#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"

namespace trigger {

platform::FileSystem* fs = &platform::OsFileSystem();
platform::Clock now = platform::SystemNow;

namespace {

// Seconds, then optionally a point and the record's id, then a colon.
const RE2& TimestampPattern() {
  static const RE2 pattern(R"(^(\d+)(?:\.(\d+))?:)");
  return pattern;
}

// The whole second that holds now - time_frame, rounded down. Alerts carry
// whole seconds, so an alert is strictly later than the window start exactly
// when its second is later than this one. Exact over the whole range of both
// values, where the difference itself could leave the 64-bit range.
int64_t WindowStartSecond(platform::Time at, platform::Duration time_frame) {
  constexpr int64_t kNanos = 1'000'000'000;
  const auto floor_split = [](int64_t v) {
    int64_t q = v / kNanos;
    int64_t r = v % kNanos;
    if (r < 0) {
      --q;
      r += kNanos;
    }
    return std::pair{q, r};
  };
  const auto [now_s, now_ns] = floor_split(at.time_since_epoch().count());
  const auto [frame_s, frame_ns] = floor_split(time_frame.count());
  return now_s - frame_s - (now_ns < frame_ns ? 1 : 0);
}

}  // namespace

ossecTrigger NewOssecTrigger(std::string alert_log_path, uint64_t threshold, platform::Duration time_frame) {
  return ossecTrigger(time_frame, threshold, std::move(alert_log_path));
}

platform::Result<bool> ossecTrigger::ShouldTrigger() {
  auto file = fs->Open(alert_log_path_);
  if (!file) return std::unexpected(platform::Errorf("failed to read ossec log: %v", {file.error()}));
  const int64_t window_start = WindowStartSecond(now(), time_frame_);
  uint64_t count = 0;
  // The reader hands over only records that hold the module marker.
  ReadModuleRecords(**file, [&](std::string_view record) {
    if (record.find(kRuleMarker) == std::string_view::npos) return;
    auto at = parseAlertTimestamp(record);
    if (at && at->time_since_epoch().count() > window_start) ++count;
  });
  count_ = count;
  return threshold_ < count_;
}

platform::Split splitAlerts(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return {};
  const size_t first = data.find(kAlertSeparator);
  if (first == std::string_view::npos) return at_eof ? platform::Split{data.size(), data, {}} : platform::Split{};
  const size_t next = data.find(kAlertSeparator, first + kAlertSeparator.size());
  if (next != std::string_view::npos) return {next, data.substr(first, next - first), {}};
  if (at_eof) return {data.size(), data.substr(first), {}};
  return {};
}

platform::Result<std::chrono::sys_seconds> parseAlertTimestamp(std::string_view record) {
  if (!record.starts_with(kAlertSeparator)) {
    return std::unexpected(platform::Errorf("not an ossec alert: %s", {record}));
  }
  const std::string_view header = platform::TrimSpace(record.substr(kAlertSeparator.size()));
  re2::StringPiece digits;
  if (!RE2::PartialMatch(header, TimestampPattern(), &digits)) {
    return std::unexpected(platform::Errorf("timestamp not found in: %s", {record}));
  }
  int64_t seconds = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec != std::errc()) {
    // The pattern admits only digits, so the one failure is the range.
    const std::string_view text(digits.data(), digits.size());
    const platform::Error conversion =
        platform::Errorf("parsing %q: %w", {text, platform::Error::FromErrno(ERANGE)});
    return std::unexpected(platform::Errorf("failed to parse timestamp in %s: %w", {record, conversion}));
  }
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace trigger
