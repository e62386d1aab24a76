// The PID file's content, as the liveness test and the take-over read it.
//
// The input is the content of a PID file left by an earlier run. Invariants:
// the file counts as held exactly when it is no bare signed decimal number of
// at most 32 bytes, or names another process that exists; a run with no time
// to wait takes a file that is not held, leaving its own ID in it and no
// temporary file, and leaves a held one as it was with the time-out's
// message.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "fakes/fake_fs.h"
#include "watcher/handles.h"
#include "watcher/pidfile.h"

namespace {

constexpr char kDir[] = "/run/zavik";
constexpr char kPath[] = "/run/zavik/zavik-pkg-watcher.pid";

// The number a bare signed decimal text stands for, when it fits 64 bits.
std::optional<int64_t> BareNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Whether the file counts as held, from its content alone and signal 0.
bool Held(const std::string& content) {
  if (content.size() > 32) return true;
  const std::optional<int64_t> pid = BareNumber(content);
  if (!pid) return true;
  if (*pid == ::getpid()) return false;
  if (*pid <= 0 || *pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(*pid), 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  fakes::FakeFileSystem fake;
  fake.AddDir(kDir);
  fake.AddFile(kPath, content);
  watcher::fs = &fake;

  // Another process may start or end under that ID between two looks: a
  // disagreement counts only when a second look agrees with the first.
  bool held = Held(content);
  bool running = watcher::isProcessRunning(kPath);
  if (running != held) {
    held = Held(content);
    running = watcher::isProcessRunning(kPath);
  }
  FUZZ_CHECK(running == held);

  const platform::Status taken =
      watcher::writePidFile(kPath, platform::Duration::zero(), std::chrono::milliseconds(1), watcher::isProcessRunning);
  if (taken.has_value() == held && Held(content) != held) return 0;  // the process came or went meanwhile
  FUZZ_CHECK(taken.has_value() == !held);
  if (taken) {
    FUZZ_CHECK(fake.Content(kPath) == std::to_string(::getpid()));
    const auto names = fake.ReadDir(kDir);
    FUZZ_CHECK(names.has_value());
    for (const std::string& name : *names) FUZZ_CHECK(name.find(".tmp") == std::string::npos);
    if (fake.Exists(std::string(kPath) + ".lock")) FUZZ_CHECK(fake.Mode(std::string(kPath) + ".lock") == 0600);
  } else {
    FUZZ_CHECK(taken.error().Message() == std::string("Failed to acquire lock file at ") + kPath + " in 0s");
    FUZZ_CHECK(fake.Content(kPath) == content);
  }
  return 0;
}
