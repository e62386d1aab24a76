// The process-wide logger. Each line gets the local date and time in front
// ("2024/03/03 09:05:07 ") and a newline when the message has none; where it
// goes is a replaceable sink: standard error (the start), nothing, syslog, or
// a test's memory. A message often carries a tool's output, so it is written
// as one line of at most kMaxLogMessage bytes (OneLine: control characters
// but tab escaped, head and tail kept): nothing a tool prints reaches the
// terminal or the journal raw, and syslog never drops a line for its size.
#pragma once

#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"

namespace platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Receives one whole line, prefix and newline included. Failures are
  // the sink's own business: the logger ignores them.
  virtual void Write(std::string_view line) = 0;
};

// Points the logger at `sink` (nullptr: discard every line) and gives back
// the previous sink.
std::unique_ptr<LogSink> SetLogSink(std::unique_ptr<LogSink> sink);

// A sink writing to standard error.
std::unique_ptr<LogSink> NewStderrSink();

// A sink keeping every line in memory, for tests. Copies share the lines,
// so a test keeps one copy and hands the logger another.
class MemoryLogSink : public LogSink {
 public:
  void Write(std::string_view line) override { lines_->emplace_back(line); }
  const std::vector<std::string>& Lines() const { return *lines_; }

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// Points the logger at `sink` for the guard's lifetime, then puts the earlier
// sink back (tests).
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::unique_ptr<LogSink> sink) : previous_(SetLogSink(std::move(sink))) {}
  ~ScopedLogSink() { SetLogSink(std::move(previous_)); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::unique_ptr<LogSink> previous_;
};

// Longest message of a line, after its escapes, date and time not counted.
inline constexpr size_t kMaxLogMessage = 4096;

// The clock the logger stamps lines with (the system clock by default).
Clock SetLogClock(Clock clock);

// Logs one line built like Sprintf.
void Logf(std::string_view format, std::initializer_list<FormatArg> args = {});

// Writes `message` as one line in the logger's format (its clock) to
// standard error, wherever the logger points.
void LogToStderr(std::string_view message);

// `t` broken down in the local time zone, its seconds rounded down (so a
// moment before 1970 keeps its own second).
std::tm LocalTime(Time t);

// The line the logger writes for `message` at time `t`, in local time: the
// message without one closing newline, made OneLine within kMaxLogMessage.
std::string FormatLogLine(Time t, std::string_view message);

}  // namespace platform
