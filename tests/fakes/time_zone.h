// Sets TZ for one test and puts the earlier value back.
#pragma once

#include <time.h>

#include "fakes/scoped_env.h"

namespace fakes {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : tz_("TZ", tz) { ::tzset(); }

  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Destroyed after tz_, so the restored TZ is the one read.
  struct ReadTzOnExit {
    ~ReadTzOnExit() { ::tzset(); }
  } read_tz_;
  ScopedEnvVar tz_;
};

}  // namespace fakes
