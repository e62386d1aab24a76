/*
 * Probes for a process by sending signal 0, which delivers nothing.
 */
#include "utils/process.h"

#include <signal.h>

#include <limits>

namespace utils {

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace utils
