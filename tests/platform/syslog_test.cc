/*
 * Tests the syslog sink, which formats each log line as a syslog message and sends it over a
 * Unix-domain socket, with Receiver playing the service at temporary paths. The fixture fixes the
 * clock at one instant, sets a zone one hour east of UTC and a short send time-out, and lists
 * three candidate socket paths in the order they are tried. The tests cover the message format,
 * which path and socket type is chosen, stream framing, and reconnecting after the service drops
 * or restarts. They also cover dropping messages when the service stalls and close-on-exec
 * handling of the socket.
 */
#include "platform/syslog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/temp_dir.h"
#include "fakes/time_zone.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Only waited out when something is wrong, so it slows failing runs, not passing ones.
constexpr int kWaitMs = 5000;  // for data that must come; it comes at once

using fakes::ScopedTimeZone;

// Builds a UTC instant from a civil date plus a time of day, e.g. 2024-03-03 plus 8h 5min 7s.
Time At(std::chrono::year_month_day day, std::chrono::nanoseconds since_midnight) {
  return Time(std::chrono::sys_days(day).time_since_epoch() + since_midnight);
}

// 09:05:07 in the tests' zone, one hour east of UTC.
const Time kMarch3 = At(std::chrono::year(2024) / 3 / 3, 8h + 5min + 7s);

// A bound Unix-domain socket standing in for the syslog service.
class Receiver {
 public:
  // Binds at construction, so the socket file exists before the sink looks for it; bind fails if
  // anything is already at `path`, which is why tests remove the paths between cases.
  Receiver(int type, std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte short of the buffer into the zeroed address keeps sun_path zero-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      // Backlog of 8: the sink's connection waits there until Accept takes it, so the sink can
      // send before the test accepts.
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
  }
  ~Receiver() { Close(); }
  // Closes the socket; its file stays, as after a crashed service.
  void Close() {
    // Closing fd_ while its file stays makes a dead socket: connecting to it is refused.
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    conn_ = fd_ = -1;
  }
  // A small receive buffer makes the queue fill after a few datagrams; the kernel may adjust the
  // value it is given.
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // The next datagram, or nothing after `wait_ms`.
  std::optional<std::string> Datagram(int wait_ms = kWaitMs) {
    // Polling first keeps recv from blocking forever; a wait of 0 checks only what is already
    // queued.
    if (!Readable(fd_, wait_ms)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Takes the next connection (closing the previous one); false when none
  // comes within `wait_ms`.
  bool Accept(int wait_ms = kWaitMs) {
    // A pending connection makes the listening socket readable, so poll tells whether accept would
    // block.
    if (!Readable(fd_, wait_ms)) return false;
    // The previous connection is closed, so only the newest one is read.
    if (conn_ >= 0) ::close(conn_);
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void CloseConnection() {
    ::close(conn_);
    conn_ = -1;
  }
  // Reads `size` bytes from the connection (fewer at end of file or time-out).
  std::string Read(size_t size) {
    std::string data;
    char buf[4096];
    // Stops once `size` bytes are in, when nothing arrives within kWaitMs, or at end of file or an
    // error.
    while (data.size() < size && Readable(conn_, kWaitMs)) {
      // Never asks for more than remains, so bytes of a later message stay in the socket.
      const ssize_t n = ::read(conn_, buf, std::min(sizeof buf, size - data.size()));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }
  // True when the connection has more to read within `wait_ms`.
  bool ConnectionReadable(int wait_ms) { return Readable(conn_, wait_ms); }

 private:
  // True only when the descriptor is readable within wait_ms; a time-out or a poll error gives
  // false, and so does -1, which poll ignores, after the full wait.
  static bool Readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  }
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
};

class SyslogTest : public ::testing::Test {
 protected:
  // Three candidate paths in the temp dir, in the order the sink tries them; none exists until a
  // test binds a Receiver there.
  void SetUp() override {
    dir_ = temp_.path();
    options_.paths = {dir_ + "/log", dir_ + "/syslog", dir_ + "/other"};
    options_.clock = [] { return kMarch3; };
    // Kept short so that tests in which a send must wait finish quickly.
    options_.send_timeout = 200ms;
  }

  std::string Path(int i) const { return options_.paths[static_cast<size_t>(i)]; }
  // What the service receives for logger message `text`.
  static std::string Expected(std::string_view text) {
    // The exact bytes the service gets: priority 5, the local stamp 09:05:07 (08:05:07 UTC, one
    // hour east), the tag with this process's pid, then the logger line with its own stamp and a
    // final newline.
    return "<5>Mar  3 09:05:07 zavik-pkg-watcher[" + std::to_string(::getpid()) + "]: 2024/03/03 09:05:07 " +
           std::string(text) + "\n";
  }
  // A logger line stamped with kMarch3, as the logger would make it, for tests that call Send
  // directly.
  static std::string Line(std::string_view text) { return FormatLogLine(kMarch3, text); }

  // A POSIX TZ string for a zone one hour east of UTC, so local and UTC times differ in every
  // check.
  ScopedTimeZone tz_{"<+01>-1"};
  fakes::TempDir temp_{"syslog_test"};
  std::string dir_;
  SyslogOptions options_;
};

// The stamp is local time, with the day of month padded to two columns by a space ("Mar  3"),
// seconds truncated (23:00:09.999 gives :09), and the pid given by the caller.
TEST(FormatSyslogMessageTest, PriorityLocalStampTagPidAndTheWholeLine) {
  struct Case {
    const char* tz;
    Time t;
    std::string line;
    std::string want;
  };
  using std::chrono::year;
  const Case cases[] = {
      {"UTC0", At(year(2024) / 3 / 3, 9h + 5min + 7s), "2024/03/03 09:05:07 message\n",
       "<5>Mar  3 09:05:07 zavik-pkg-watcher[1234]: 2024/03/03 09:05:07 message\n"},
      {"UTC0", At(year(2024) / 1 / 13, 23h + 0min + 9s + 999ms), "x\n", "<5>Jan 13 23:00:09 zavik-pkg-watcher[1234]: x\n"},
      // Local time: the same moment is already 1 January east of UTC.
      {"<+03>-3", At(year(2024) / 12 / 31, 22h), "x\n", "<5>Jan  1 01:00:00 zavik-pkg-watcher[1234]: x\n"},
      {"UTC0", At(year(2024) / 12 / 31, 22h), "x\n", "<5>Dec 31 22:00:00 zavik-pkg-watcher[1234]: x\n"},
      {"UTC0", At(year(2023) / 6 / 9, 0s), "x\n", "<5>Jun  9 00:00:00 zavik-pkg-watcher[1234]: x\n"},
      // A line without its newline gets one; inner newlines stay.
      {"UTC0", At(year(2023) / 6 / 9, 0s), "a\nb", "<5>Jun  9 00:00:00 zavik-pkg-watcher[1234]: a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Scoped to one iteration, so each case sets its own zone and the fixture's zone returns
    // afterwards.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatSyslogMessage(c.t, "zavik-pkg-watcher", 1234, c.line), c.want);
  }
}

// Through the logger: Logf formats each line, the sink sends each one as its own datagram, and %v
// of an empty Error shows `<nil>`.
TEST_F(SyslogTest, EachLoggerLineBecomesOneDatagramWithTheExactBytes) {
  Receiver receiver(SOCK_DGRAM, Path(1));
  auto sink = NewSyslogSink("zavik-pkg-watcher", options_);
  ASSERT_TRUE(sink) << sink.error().Message();
  EXPECT_EQ((*sink)->path(), Path(1));
  EXPECT_EQ((*sink)->socket_type(), SOCK_DGRAM);

  ScopedLogSink logger(std::move(*sink));
  // The logger has a clock of its own, separate from the sink's; fixing it makes the line's stamp
  // match Expected, and the old clock is put back for other tests.
  const Clock old_clock = SetLogClock([] { return kMarch3; });
  Logf("message");
  Logf("failed to get version of %s: %v\n", {"corvane-php-zavik", Error()});
  SetLogClock(old_clock);

  EXPECT_EQ(receiver.Datagram(), Expected("message"));
  EXPECT_EQ(receiver.Datagram(), Expected("failed to get version of corvane-php-zavik: <nil>"));
  // A wait of 0: exactly two datagrams came, none split or doubled.
  EXPECT_EQ(receiver.Datagram(0), std::nullopt);
}

// Which socket serves, for what lies at the three paths.
TEST_F(SyslogTest, DatagramAtAnyPathComesBeforeStreamAndPathsGoInOrder) {
  // kStaleDgram is a socket file whose socket is closed, so connecting to it is refused.
  enum Kind { kNone, kDgram, kStream, kFile, kStaleDgram };
  struct Case {
    const char* name;
    Kind at[3];
    int want_path;  // -1: nothing connects
    int want_type;
  };
  // The rule the cases show: a live datagram socket at any path wins, the first in order. Failing
  // that, the first live stream socket is used. Plain files and dead sockets are passed over.
  const Case cases[] = {
      {"first datagram", {kDgram, kDgram, kStream}, 0, SOCK_DGRAM},
      {"datagram after a stream", {kStream, kNone, kDgram}, 2, SOCK_DGRAM},
      {"stream when no datagram", {kNone, kStream, kStream}, 1, SOCK_STREAM},
      {"stream past a file and a dead socket", {kFile, kStaleDgram, kStream}, 2, SOCK_STREAM},
      {"nothing", {kNone, kNone, kNone}, -1, -1},
      {"only a file and a dead socket", {kFile, kStaleDgram, kNone}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Receiver>> receivers(3);
    for (int i = 0; i < 3; ++i) {
      switch (c.at[i]) {
        case kNone:
          break;
        case kDgram:
        case kStaleDgram:
          receivers[static_cast<size_t>(i)] = std::make_unique<Receiver>(SOCK_DGRAM, Path(i));
          if (c.at[i] == kStaleDgram) receivers[static_cast<size_t>(i)]->Close();
          break;
        case kStream:
          receivers[static_cast<size_t>(i)] = std::make_unique<Receiver>(SOCK_STREAM, Path(i));
          break;
        case kFile:
          std::ofstream(Path(i)) << "not a socket";
          break;
      }
    }
    auto sink = NewSyslogSink("zavik-pkg-watcher", options_);
    // When nothing connects, the error names the last path tried, Path(2).
    if (c.want_path < 0) {
      ASSERT_FALSE(sink);
      EXPECT_TRUE(sink.error().Message().starts_with("unix syslog delivery error: connect " + Path(2) + ": "))
          << sink.error().Message();
    } else {
      ASSERT_TRUE(sink) << sink.error().Message();
      EXPECT_EQ((*sink)->path(), Path(c.want_path));
      EXPECT_EQ((*sink)->socket_type(), c.want_type);
      ASSERT_TRUE((*sink)->Send(Line("hello")));
      Receiver& r = *receivers[static_cast<size_t>(c.want_path)];
      if (c.want_type == SOCK_DGRAM) {
        EXPECT_EQ(r.Datagram(), Expected("hello"));
      } else {
        // The stream send already succeeded before Accept, as the connection sat in the listen
        // backlog.
        ASSERT_TRUE(r.Accept());
        EXPECT_EQ(r.Read(Expected("hello").size()), Expected("hello"));
      }
    }
    // Removes socket files and the plain file so the next case can bind at the same paths.
    for (int i = 0; i < 3; ++i) std::filesystem::remove(Path(i));
  }
}

// Stream messages go back to back with nothing between or around them: after both, a 50 ms wait
// finds no extra bytes such as a length prefix or a trailing NUL.
TEST_F(SyslogTest, StreamCarriesEachMessageAsItIs) {
  Receiver receiver(SOCK_STREAM, Path(0));
  auto sink = NewSyslogSink("zavik-pkg-watcher", options_);
  ASSERT_TRUE(sink) << sink.error().Message();
  ASSERT_TRUE((*sink)->Send(Line("one")));
  ASSERT_TRUE((*sink)->Send(Line("two")));
  ASSERT_TRUE(receiver.Accept());
  const std::string want = Expected("one") + Expected("two");
  EXPECT_EQ(receiver.Read(want.size()), want);
  EXPECT_FALSE(receiver.ConnectionReadable(50)) << "no framing bytes";
}

TEST_F(SyslogTest, StreamClosedMidRunReconnectsOnceWithoutSigpipe) {
  struct sigaction sa {};
  // The test depends on SIGPIPE's default action: if the sink wrote to the dropped stream without
  // suppressing it, the process would die.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "SIGPIPE must be able to kill this test";

  auto receiver = std::make_unique<Receiver>(SOCK_STREAM, Path(0));
  auto made = NewSyslogSink("zavik-pkg-watcher", options_);
  ASSERT_TRUE(made) << made.error().Message();
  SyslogSink& sink = **made;
  ASSERT_TRUE(sink.Send(Line("first")));
  ASSERT_TRUE(receiver->Accept());
  EXPECT_EQ(receiver->Read(Expected("first").size()), Expected("first"));

  // The service drops the connection: the next message fails on the old
  // socket, connects once more and arrives whole on the new connection.
  receiver->CloseConnection();
  // The write to the dropped connection fails; the sink reconnects and sends this same message
  // once.
  ASSERT_TRUE(sink.Send(Line("second")));
  ASSERT_TRUE(receiver->Accept());
  EXPECT_EQ(receiver->Read(Expected("second").size()), Expected("second"));
  // A wait of 0: no second connection is pending.
  EXPECT_FALSE(receiver->Accept(0)) << "one reconnection only";

  // The service is gone altogether: the message is dropped, the run goes on.
  receiver.reset();
  // Removing the file as well leaves no socket at any path, so reconnecting fails.
  std::filesystem::remove(Path(0));
  // Send reports the drop as false; Write must also return without hanging, and the sink is left
  // with no socket, shown by socket_type -1.
  EXPECT_FALSE(sink.Send(Line("dropped")));
  sink.Write(Line("dropped too"));
  EXPECT_EQ(sink.socket_type(), -1);

  // It comes back, as a datagram socket this time: the next message finds it.
  Receiver back(SOCK_DGRAM, Path(1));
  ASSERT_TRUE(sink.Send(Line("third")));
  EXPECT_EQ(sink.socket_type(), SOCK_DGRAM);
  EXPECT_EQ(back.Datagram(), Expected("third"));
}

// The sink keeps the socket it made at creation. After the service is removed and bound again at
// the same path, the message must arrive exactly once at the new socket.
TEST_F(SyslogTest, RestartedDatagramServiceGetsTheResentMessage) {
  auto receiver = std::make_unique<Receiver>(SOCK_DGRAM, Path(0));
  auto sink = NewSyslogSink("zavik-pkg-watcher", options_);
  ASSERT_TRUE(sink) << sink.error().Message();
  receiver.reset();
  std::filesystem::remove(Path(0));
  Receiver restarted(SOCK_DGRAM, Path(0));
  ASSERT_TRUE((*sink)->Send(Line("after restart")));
  EXPECT_EQ(restarted.Datagram(), Expected("after restart"));
  EXPECT_EQ(restarted.Datagram(0), std::nullopt) << "sent once";
}

// A service that stops reading must not hang the run: once its queue is
// full a send waits for the time-out, is retried once, and the message is
// dropped.
TEST_F(SyslogTest, StalledServiceDropsMessagesInsteadOfHanging) {
  // With a 20 ms time-out, each send that waits costs little, so filling the queue stays quick.
  options_.send_timeout = 20ms;
  Receiver receiver(SOCK_DGRAM, Path(0));
  receiver.SetReceiveBuffer(4096);
  auto sink = NewSyslogSink("zavik-pkg-watcher", options_);
  ASSERT_TRUE(sink) << sink.error().Message();
  int sent = 0;
  while (sent < 100000 && (*sink)->Send(Line("filler"))) ++sent;
  // Reaching the 100000 cap would mean sends never failed, i.e. the time-out never dropped one.
  ASSERT_LT(sent, 100000) << "the queue never filled";
  EXPECT_GT(sent, 0);
  // Once the service reads again, messages go through.
  while (receiver.Datagram(0)) {
  }
  // After the queue is drained, a send succeeds again: a full queue leaves no lasting state in the
  // sink.
  EXPECT_TRUE((*sink)->Send(Line("again")));
  EXPECT_EQ(receiver.Datagram(), Expected("again"));
}

// Lists /proc/self/fd to count this process's open descriptors into `total` and returns how many
// lack FD_CLOEXEC.
int OpenDescriptorsWithoutCloseOnExec(int* total) {
  int without = 0;
  *total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory's own descriptor, already closed
    ++*total;
    if ((flags & FD_CLOEXEC) == 0) ++without;
  }
  return without;
}

// The sink adds exactly one descriptor, and it has close-on-exec set, as the count without it does
// not change; destroying the sink closes it.
TEST_F(SyslogTest, SocketIsCloseOnExecAndClosedWithTheSink) {
  Receiver receiver(SOCK_DGRAM, Path(0));
  int total_before = 0;
  const int without_before = OpenDescriptorsWithoutCloseOnExec(&total_before);
  auto sink = NewSyslogSink("zavik-pkg-watcher", options_);
  ASSERT_TRUE(sink) << sink.error().Message();
  int total = 0;
  EXPECT_EQ(OpenDescriptorsWithoutCloseOnExec(&total), without_before);
  EXPECT_EQ(total, total_before + 1);
  // `sink` is the Result, so `->` reaches the unique_ptr inside and reset destroys the sink.
  sink->reset();
  OpenDescriptorsWithoutCloseOnExec(&total);
  EXPECT_EQ(total, total_before);
}

}  // namespace
}  // namespace platform
