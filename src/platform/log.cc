#include "platform/log.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

// Writes the whole buffer to `fd`, ignoring failures. With no signal
// handling in the program, a write to a pipe whose reader is gone would
// raise SIGPIPE and end the run in the middle of its work; SIGPIPE is held
// back for the write and a SIGPIPE it caused is taken off again, so the
// failure stays a failed write.
void WriteIgnoringFailure(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  bool broken_pipe = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_pipe = n < 0 && errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }

  if (broken_pipe && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

class StderrSink final : public LogSink {
 public:
  void Write(std::string_view line) override { WriteIgnoringFailure(STDERR_FILENO, line); }
};

struct LoggerState {
  std::unique_ptr<LogSink> sink = NewStderrSink();
  Clock clock = SystemNow;
};

// Never destroyed: a line logged while the process winds down still finds
// its sink.
LoggerState& State() {
  static LoggerState* state = new LoggerState;
  return *state;
}

}  // namespace

std::unique_ptr<LogSink> SetLogSink(std::unique_ptr<LogSink> sink) { return std::exchange(State().sink, std::move(sink)); }

std::unique_ptr<LogSink> NewStderrSink() { return std::make_unique<StderrSink>(); }

Clock SetLogClock(Clock clock) { return std::exchange(State().clock, std::move(clock)); }

void Logf(std::string_view format, std::initializer_list<FormatArg> args) {
  LoggerState& state = State();
  if (!state.sink) return;
  state.sink->Write(FormatLogLine(state.clock(), Sprintf(format, args)));
}

void LogToStderr(std::string_view message) {
  WriteIgnoringFailure(STDERR_FILENO, FormatLogLine(State().clock(), message));
}

std::tm LocalTime(Time t) {
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Every Time (about 1678 to 2262) fits a broken-down time, so this cannot fail.
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string FormatLogLine(Time t, std::string_view message) {
  const std::tm tm = LocalTime(t);
  char prefix[32];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line(prefix, static_cast<size_t>(n));
  line.append(OneLine(message, kMaxLogMessage));
  line.push_back('\n');
  return line;
}

}  // namespace platform
