// Runs the trigger on an alert log, as the crash check does, and prints the
// count:
//
//   trigger_count PATH [AFTER_SECONDS] [--now SECONDS] [--cache PATH]
//
// The window starts at AFTER_SECONDS (default 0, the whole log) and ends now
// (the clock, or --now); the threshold is 50. Day files beside PATH are read
// as the crash check reads them, through the count cache at --cache when it
// is given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trigger/ossec.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: trigger_count PATH [AFTER_SECONDS] [--now SECONDS] [--cache PATH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  const char* after_text = nullptr;
  const char* now_text = nullptr;
  const char* cache = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--now") == 0 && i + 1 < argc) {
      now_text = argv[++i];
    } else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) {
      cache = argv[++i];
    } else if (path == nullptr) {
      path = argv[i];
    } else if (after_text == nullptr) {
      after_text = argv[i];
    } else {
      Usage();
    }
  }
  if (path == nullptr) Usage();
  const long long after = after_text != nullptr ? std::strtoll(after_text, nullptr, 10) : 0;
  // One clock reading for both, so the window starts exactly at AFTER_SECONDS.
  const platform::Time now =
      now_text != nullptr ? platform::Time(std::chrono::seconds(std::strtoll(now_text, nullptr, 10))) : trigger::now();
  trigger::now = [now] { return now; };
  const platform::Time start{std::chrono::seconds(after)};
  auto t = trigger::NewOssecTrigger(path, 50, now - start);
  if (cache != nullptr) t.UseCountCache(cache, true);
  auto triggered = t.ShouldTrigger();
  if (!triggered) {
    std::fprintf(stderr, "trigger_count: %s\n", triggered.error().Message().c_str());
    return 1;
  }
  std::printf("%llu%s\n", static_cast<unsigned long long>(t.GetCount()), *triggered ? " triggered" : "");
  return 0;
}
