// Runs the trigger on an alert log, as the crash check does, and prints the
// count: trigger_count PATH [AFTER_SECONDS]. The window starts at
// AFTER_SECONDS (default 0, the whole log) and ends now; the threshold is 50.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "trigger/ossec.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: trigger_count PATH [AFTER_SECONDS]\n");
    return 2;
  }
  const long long after = argc == 3 ? std::strtoll(argv[2], nullptr, 10) : 0;
  // One clock reading for both, so the window starts exactly at AFTER_SECONDS.
  const platform::Time now = trigger::now();
  trigger::now = [now] { return now; };
  const platform::Time start{std::chrono::seconds(after)};
  auto t = trigger::NewOssecTrigger(argv[1], 50, now - start);
  auto triggered = t.ShouldTrigger();
  if (!triggered) {
    std::fprintf(stderr, "trigger_count: %s\n", triggered.error().Message().c_str());
    return 1;
  }
  std::printf("%llu%s\n", static_cast<unsigned long long>(t.GetCount()), *triggered ? " triggered" : "");
  return 0;
}
