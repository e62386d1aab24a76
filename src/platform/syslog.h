// The client side of the local syslog service: one message per logger line,
// "<5>Mar  3 09:05:07 tag[pid]: " followed by the line itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace platform {

// Where the local syslog service listens, in the order tried.
std::vector<std::string> DefaultSyslogPaths();

struct SyslogOptions {
  // Tried first as datagram sockets, in order, then as stream sockets.
  std::vector<std::string> paths = DefaultSyslogPaths();
  // Stamps the message header (the line keeps the logger's own stamp).
  Clock clock = SystemNow;
  // How long one connect or send may wait for a stalled service before it
  // counts as failed (zero: no limit).
  Duration send_timeout = std::chrono::seconds(2);
};

// The message for one logger line (priority value 5, local time).
std::string FormatSyslogMessage(Time t, std::string_view tag, long pid, std::string_view line);

// A connection to the syslog service, usable as the logger's sink. The
// first socket that connects serves until a send fails; then the paths are
// tried anew once and the message sent again, and a message that still
// fails is dropped. Sockets are close-on-exec and written with
// MSG_NOSIGNAL, so a service that goes away never raises SIGPIPE.
class SyslogSink final : public LogSink {
 public:
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  void Write(std::string_view line) override;

  // Sends one message for `line`; an error when it was dropped.
  Status Send(std::string_view line);

  // The socket in use: its path and SOCK_DGRAM or SOCK_STREAM (-1 and an
  // empty path while disconnected).
  const std::string& path() const { return path_; }
  int socket_type() const { return fd_ < 0 ? -1 : type_; }

 private:
  friend Result<std::unique_ptr<SyslogSink>> NewSyslogSink(std::string tag, SyslogOptions options);
  SyslogSink(std::string tag, SyslogOptions options);
  Status Connect();
  Status SendOnce(std::string_view message);
  void Close();

  std::string tag_;
  SyslogOptions options_;
  int fd_ = -1;
  int type_ = -1;
  std::string path_;
};

// Connects to the syslog service under `tag`; an error when no socket
// connects.
Result<std::unique_ptr<SyslogSink>> NewSyslogSink(std::string tag, SyslogOptions options = {});

}  // namespace platform
