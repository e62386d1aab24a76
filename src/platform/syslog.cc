/*
 * Delivers logger lines to the local syslog service over a Unix socket. FormatSyslogMessage
 * prefixes each line with a priority, a local-time stamp, the tag and the pid. Connect tries every
 * configured path as a datagram socket, then as a stream socket, and records the first that
 * connects in fd_, type_ and path_; Close clears all three together. Send formats the line and
 * uses the current socket; on any failure it reconnects once and retries. Write ignores the
 * result, so a failed message is simply dropped.
 */
#include "platform/syslog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Facility 0 (kernel), severity 5 (notice).
constexpr int kPriority = 5;

// Indexed by tm_mon, which runs from 0 to 11.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A socket of `type` connected to `path`, close-on-exec, whose connect and
// sends give up after `timeout`.
Result<int> Dial(int type, const std::string& path, Duration timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the zeroed addr supplies, so a path exactly
  // sizeof sun_path long is rejected.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(Errorf("connect %s: %w", {path, Error::FromErrno(ENAMETOOLONG)}));
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errorf("socket: %w", {Error::FromErrno(errno)}));
  // For example, 2 s is 2'000'000 µs, giving tv_sec 2 and tv_usec 0; zero or a negative timeout
  // leaves tv at zero, which SO_SNDTIMEO takes as no limit.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  if (micros > 0) {
    tv.tv_sec = static_cast<time_t>(micros / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(Errorf("connect %s: %w", {path, Error::FromErrno(err)}));
  }
  return fd;
}

}  // namespace

std::vector<std::string> DefaultSyslogPaths() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

std::string FormatSyslogMessage(Time t, std::string_view tag, long pid, std::string_view line) {
  const std::tm tm = LocalTime(t);
  char stamp[32];
  // "%2d" pads the day with a space, as in "Mar  3"; the longest stamp, such as "<5>Sep 30
  // 23:59:59 ", fits easily in 32 bytes.
  const int n = std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", kPriority, kMonths[tm.tm_mon],
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string message(stamp, static_cast<size_t>(n));
  message.append(tag);
  // Appended piece by piece: GCC 12 at -O3 misreads `"[" + std::string&&` as an overlapping copy (-Wrestrict).
  message.push_back('[');
  message.append(std::to_string(pid));
  message.append("]: ");
  message.append(line);
  // Ensures that every message ends in a newline, which ends it for a stream reader.
  if (!line.ends_with('\n')) message.push_back('\n');
  return message;
}

SyslogSink::SyslogSink(std::string tag, SyslogOptions options) : tag_(std::move(tag)), options_(std::move(options)) {}

SyslogSink::~SyslogSink() { Close(); }

void SyslogSink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  type_ = -1;
  path_.clear();
}

Status SyslogSink::Connect() {
  // The old socket is dropped first, so a failed Connect leaves the sink disconnected.
  Close();
  // Returned when the path list is empty; otherwise it is replaced by the last dial error.
  Error last = Error::New("no syslog socket paths");
  // Every path is tried as a datagram socket before any is tried as a stream socket.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : options_.paths) {
      Result<int> fd = Dial(type, path, options_.send_timeout);
      if (!fd) {
        last = fd.error();
        continue;
      }
      fd_ = *fd;
      type_ = type;
      path_ = path;
      return {};
    }
  }
  return std::unexpected(Errorf("unix syslog delivery error: %w", {last}));
}

// A datagram goes whole or not at all; on a stream the message is written
// as it is (its closing newline ends it for the reader) and a short write is
// continued.
Status SyslogSink::SendOnce(std::string_view message) {
  if (fd_ < 0) return std::unexpected(Error::New("not connected to syslog"));
  while (!message.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. On a datagram socket, the
    // call sends the whole message or fails, so the loop runs once.
    const ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errorf("send to %s: %w", {path_, Error::FromErrno(errno)}));
    message.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyslogSink::Send(std::string_view line) {
  const std::string message = FormatSyslogMessage(options_.clock(), tag_, static_cast<long>(::getpid()), line);
  // Any failure, including having no socket, leads to exactly one reconnect and resend.
  if (fd_ >= 0 && SendOnce(message)) return {};
  if (Status connected = Connect(); !connected) return connected;
  return SendOnce(message);
}

void SyslogSink::Write(std::string_view line) { static_cast<void>(Send(line)); }

Result<std::unique_ptr<SyslogSink>> NewSyslogSink(std::string tag, SyslogOptions options) {
  // The constructor is private and befriended only by this function, so std::make_unique cannot
  // reach it.
  std::unique_ptr<SyslogSink> sink(new SyslogSink(std::move(tag), std::move(options)));
  if (Status connected = sink->Connect(); !connected) return std::unexpected(connected.error());
  return sink;
}

}  // namespace platform
