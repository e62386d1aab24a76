// The time-limited command runner through which every package tool starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace utils {

// The result of one tool run: whatever the tool wrote to its standard output
// and standard error (one stream, in the order written) and how it ended.
// The output comes back on failure too.
struct CommandResult {
  std::string output;
  platform::Error error;  // absent when the tool exited with status 0
};

// What the runner keeps of a tool's output: the first `head` bytes and the
// last `tail` bytes, with the number of bytes between them, so that a tool
// printing without end costs bounded memory. The parsers read the first
// lines, of at most 64 KiB each, and the reports keep 16 KiB of head and
// tail.
class KeptOutput {
 public:
  KeptOutput(size_t head, size_t tail) : headLimit_(head), tailLimit_(tail) {}
  void Append(std::string_view bytes);
  // All of it when nothing was dropped; else the head, a line
  // "[N bytes of output dropped]" and the tail.
  std::string Take() &&;

 private:
  void AppendTail(std::string_view bytes);

  const size_t headLimit_;
  const size_t tailLimit_;
  std::string head_;
  // A ring of tailLimit_ bytes once full; the oldest byte is at tailStart_.
  std::string tail_;
  size_t tailStart_ = 0;
  unsigned long long dropped_ = 0;
};

class ExecCommander {
 public:
  virtual ~ExecCommander() = default;
  // Runs `name` (found through PATH, no shell) with `args`.
  virtual CommandResult ExecCommand(const std::string& name, const std::vector<std::string>& args) = 0;
};

// The real runner. Standard input reads from /dev/null; standard output and
// standard error share one pipe. The error, when there is one, tells apart:
//   "exit status N"                   the tool exited with status N != 0;
//   "signal: killed"                  it died of a signal, named in lower
//                                     case (also after the time limit passed
//                                     and the runner killed it with SIGKILL);
//   "failed to start NAME: REASON"    it never ran; the output is empty (also
//                                     when the name or an argument holds a
//                                     NUL byte, which would cut it short).
// The tool gets the watcher's environment with LC_ALL=C and no LANGUAGE, so
// that its output is never translated, and without SENTRY_DSN. Of the
// watcher's descriptors it gets only its standard three.
// A name without a slash is looked up in the directories of PATH (the C
// library's default path when PATH is unset). Only absolute directories
// count: a match in an empty or relative entry, which names the working
// directory, fails to start, since anyone may have put a program there.
// The tool runs in a process group of its own, so that a signal for the
// watcher's group (Ctrl-C, a hang-up) does not reach it; SIGPIPE, SIGXFSZ
// and SIGCHLD are reset to default for it, every other disposition is
// inherited.
// Only the tool itself is killed, not the processes it started: the runner
// is their subreaper, and after the kill it waits up to `leftoverWait` for
// all of its children to end, draining the tool's output meanwhile and
// keeping the tool's pipes readable, so that dpkg, started by apt-get,
// finishes its step instead of being cut off later. What still runs then is
// named in the error: "signal: killed; still running 5m0s after the kill:
// PID NAME, ...".
// Once the tool has ended by itself, the runner reads its output until end
// of file or for at most kOutputGrace, so a process it left behind holding
// the output open cannot keep the caller waiting.
// Of a tool's output the runner keeps the first and the last
// kKeptOutputBytes (see KeptOutput).
class execCommandWithTimeout final : public ExecCommander {
 public:
  static constexpr platform::Duration kOutputGrace = std::chrono::seconds(1);
  static constexpr size_t kKeptOutputBytes = size_t{2} << 20;

  explicit execCommandWithTimeout(platform::Duration limit) : execCommandWithTimeout(limit, limit) {}
  execCommandWithTimeout(platform::Duration limit, platform::Duration afterKill)
      : timeout(limit), leftoverWait(afterKill) {}
  CommandResult ExecCommand(const std::string& name, const std::vector<std::string>& args) override;

  // The limit of each run, counted from the start of ExecCommand.
  const platform::Duration timeout;
  // How long the processes a killed tool left are waited for: as long
  // again as the limit.
  const platform::Duration leftoverWait;
};

std::unique_ptr<execCommandWithTimeout> NewExecCommandWithTimeout(platform::Duration timeout);

}  // namespace utils
