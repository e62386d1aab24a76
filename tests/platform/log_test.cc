#include "platform/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "fakes/time_zone.h"

namespace platform {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

using fakes::ScopedTimeZone;

Time At(std::chrono::year_month_day day, std::chrono::nanoseconds since_midnight) {
  return Time(sys_days(day).time_since_epoch() + since_midnight);
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/log_test.XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(file_);
  }
  std::string Text() {
    Restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(file_, buf, sizeof buf, off)) > 0; off += n) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

TEST(FormatLogLineTest, LocalDateAndTimeInFrontAndOneClosingNewline) {
  struct Case {
    const char* tz;
    Time t;
    std::string message;
    std::string want;
  };
  using std::chrono::year;
  const Case cases[] = {
      {"UTC0", At(year(2024) / 3 / 3, 9h + 5min + 7s), "message", "2024/03/03 09:05:07 message\n"},
      // Seconds are cut, never rounded.
      {"UTC0", At(year(2024) / 3 / 3, 9h + 5min + 7s + 999'999'999ns), "m", "2024/03/03 09:05:07 m\n"},
      {"UTC0", At(year(2024) / 12 / 31, 23h + 59min + 59s), "end\n", "2024/12/31 23:59:59 end\n"},
      {"UTC0", At(year(2024) / 3 / 3, 0s), "", "2024/03/03 00:00:00 \n"},
      // Line feeds but the closing one, and every other control character but tab, are escapes.
      {"UTC0", At(year(2024) / 3 / 3, 0s), "two\n\n", "2024/03/03 00:00:00 two\\n\n"},
      {"UTC0", At(year(2024) / 3 / 3, 0s), "inner\nline", "2024/03/03 00:00:00 inner\\nline\n"},
      {"UTC0", At(year(2024) / 3 / 3, 0s), "\x1b[2J\rtab\there\x07",
       "2024/03/03 00:00:00 \\x1b[2J\\rtab\there\\a\n"},
      // Local time: a zone east of UTC moves the line into the next year.
      {"<+03>-3", At(year(2024) / 12 / 31, 22h + 30min), "x", "2025/01/01 01:30:00 x\n"},
      {"<-05>5", At(year(2024) / 3 / 3, 2h), "x", "2024/03/02 21:00:00 x\n"},
      // Daylight saving time in a rule-based zone (no zone files needed).
      {"EST5EDT,M3.2.0,M11.1.0", At(year(2024) / 7 / 1, 12h), "x", "2024/07/01 08:00:00 x\n"},
      {"EST5EDT,M3.2.0,M11.1.0", At(year(2024) / 1 / 1, 12h), "x", "2024/01/01 07:00:00 x\n"},
      // Half a second before 1970 still belongs to the last second of 1969.
      {"UTC0", Time(-500ms), "x", "1969/12/31 23:59:59 x\n"},
      {"UTC0", At(year(1999) / 1 / 2, 3h + 4min + 5s), "x", "1999/01/02 03:04:05 x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatLogLine(c.t, c.message), c.want);
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : tz_("<+01>-1"), sink_(std::make_unique<MemoryLogSink>(memory_)) {
    old_clock_ = SetLogClock([] { return At(std::chrono::year(2024) / 3 / 3, 8h + 5min + 7s); });
  }
  ~LoggerTest() override { SetLogClock(std::move(old_clock_)); }

  ScopedTimeZone tz_;
  MemoryLogSink memory_;
  ScopedLogSink sink_;
  Clock old_clock_;
};

TEST_F(LoggerTest, LogfFormatsStampsAndHandsTheSinkOneLine) {
  Logf("failed to get version of %s: %v", {"corvane-php-zavik", Error()});
  Logf("done\n");
  ASSERT_EQ(memory_.Lines().size(), 2u);
  EXPECT_EQ(memory_.Lines()[0], "2024/03/03 09:05:07 failed to get version of corvane-php-zavik: <nil>\n");
  EXPECT_EQ(memory_.Lines()[1], "2024/03/03 09:05:07 done\n");
}

// A tool that prints one line of 50 MB: one line of 4 KiB, head and tail.
TEST_F(LoggerTest, AHugeMessageIsCutToFourKibKeepingHeadAndTail) {
  const std::string output = "first\r\n" + std::string(50 << 20, 'x') + "\x1b[0mlast";
  Logf("failed to get version of %s: %v", {"p", Error::New(output)});
  ASSERT_EQ(memory_.Lines().size(), 1u);
  const std::string& line = memory_.Lines()[0];
  EXPECT_EQ(line.size(), 20 + kMaxLogMessage + 1);
  EXPECT_TRUE(line.starts_with("2024/03/03 09:05:07 failed to get version of p: first\\r\\nxxx")) << line.substr(0, 80);
  EXPECT_TRUE(line.ends_with("xxx\\x1b[0mlast\n")) << line.substr(line.size() - 80);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const size_t marker = line.find(" bytes cut] ");
  ASSERT_NE(marker, std::string::npos);
}

TEST_F(LoggerTest, NullSinkDiscardsAndSetLogSinkHandsBackThePrevious) {
  std::unique_ptr<LogSink> previous = SetLogSink(nullptr);
  ASSERT_NE(previous, nullptr);
  Logf("dropped");
  EXPECT_EQ(SetLogSink(std::move(previous)), nullptr);
  Logf("kept");
  ASSERT_EQ(memory_.Lines().size(), 1u);
  EXPECT_EQ(memory_.Lines()[0], "2024/03/03 09:05:07 kept\n");
}

TEST_F(LoggerTest, StderrSinkWritesTheLineAsItIs) {
  StderrCapture capture;
  SetLogSink(NewStderrSink());
  Logf("to %s", {"stderr"});
  EXPECT_EQ(capture.Text(), "2024/03/03 09:05:07 to stderr\n");
  EXPECT_TRUE(memory_.Lines().empty());
}

// The logger starts on standard error (this runs in a process of its own
// under CTest, so no other test has moved the logger yet).
TEST(LoggerStartTest, StartsOnStandardError) {
  StderrCapture capture;
  Logf("before set-up");
  EXPECT_THAT(capture.Text(),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} before set-up\n"));
}

TEST(StderrSinkTest, FailedWritesAreIgnoredAndABrokenPipeDoesNotKill) {
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action to show anything";

  const int saved = ::dup(STDERR_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails with EPIPE
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  NewStderrSink()->Write("into a broken pipe\n");
  ::close(STDERR_FILENO);  // and into a closed descriptor
  NewStderrSink()->Write("into nothing\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the signal mask must be as before";
}

}  // namespace
}  // namespace platform
