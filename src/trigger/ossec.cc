#include "trigger/ossec.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"
#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/count_cache.h"
#include "trigger/day_files.h"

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

// Passes reads through and keeps the first bytes read: where the first alert
// of alerts.log stands.
class HeadKeepingFile final : public platform::File {
 public:
  static constexpr size_t kHeadBytes = kMaxUnconsumed;

  explicit HeadKeepingFile(platform::File& file) : file_(file) {}

  platform::Result<size_t> Read(std::span<char> buf) override {
    auto n = file_.Read(buf);
    if (n && head_.size() < kHeadBytes) head_.append(buf.data(), std::min(*n, kHeadBytes - head_.size()));
    return n;
  }
  platform::Status Write(std::string_view data) override { return file_.Write(data); }
  platform::Result<platform::FileInfo> Stat() override { return file_.Stat(); }
  platform::Status Truncate(int64_t size) override { return file_.Truncate(size); }
  platform::Status Lock() override { return file_.Lock(); }
  platform::Result<bool> TryLock() override { return file_.TryLock(); }
  platform::Status Close() override { return file_.Close(); }

  const std::string& head() const { return head_; }

 private:
  platform::File& file_;
  std::string head_;
};

// The second of the first alert in `head` that has a timestamp.
std::optional<int64_t> FirstAlertSecond(std::string_view head) {
  size_t pos = head.find(kAlertSeparator);
  while (pos != std::string_view::npos) {
    const size_t next = head.find(kAlertSeparator, pos + kAlertSeparator.size());
    auto at = parseAlertTimestamp(head.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (at) return at->time_since_epoch().count();
    pos = next;
  }
  return std::nullopt;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The days before the one alerts.log covers (the day of its first alert, or
// today when it has none) that the window reaches.
std::vector<Day> EarlierDays(int64_t window_start, platform::Time at, std::string_view alerts_head) {
  const auto today = LocalDay(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  if (!today || window_start >= std::numeric_limits<int64_t>::max() - 1) return {};
  // No alert is dated before the epoch: its digits carry no sign.
  const auto first = LocalDay(std::max<int64_t>(window_start + 1, 0));
  if (!first) return {};
  std::optional<Day> covered;
  if (auto second = FirstAlertSecond(alerts_head)) covered = LocalDay(*second);
  return DaysBefore(*first, covered.value_or(*today), *today);
}

}  // namespace

ossecTrigger NewOssecTrigger(std::string alert_log_path, uint64_t threshold, platform::Duration time_frame) {
  return ossecTrigger(time_frame, threshold, std::move(alert_log_path));
}

platform::Result<bool> ossecTrigger::ShouldTrigger() {
  auto file = fs->Open(alert_log_path_);
  if (!file) return std::unexpected(platform::Errorf("failed to read ossec log: %v", {file.error()}));
  const platform::Time at = now();
  const int64_t window_start = WindowStartSecond(at, time_frame_);
  uint64_t count = 0;
  HeadKeepingFile alerts_log(**file);
  // The reader hands over only records that hold the module marker.
  ReadModuleRecords(alerts_log, [&](std::string_view record) {
    if (record.find(kRuleMarker) == std::string_view::npos) return;
    auto when = parseAlertTimestamp(record);
    if (when && when->time_since_epoch().count() > window_start) ++count;
  });
  // alerts.log holds one day; the rotated day files hold the earlier ones.
  const std::vector<Day> days = EarlierDays(window_start, at, alerts_log.head());
  if (!days.empty()) {
    auto alerts_info = (*file)->Stat();
    CountCache cache(cache_path_.empty() ? std::vector<CachedDayFile>() : LoadCountCache(cache_path_));
    count += CountDayFiles(DirOf(alert_log_path_), days, window_start,
                           alerts_info ? std::optional(*alerts_info) : std::nullopt, cache);
    if (!cache_path_.empty() && write_cache_ && cache.Changed()) {
      if (auto saved = SaveCountCache(cache_path_, cache.Entries()); !saved) {
        platform::Logf("failed to write alert count cache: %v", {saved.error()});
      }
    }
  }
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
