// Linked into the program only when libstdc++ is linked in statically.
// That runtime's std::random_device calls arc4random, which C libraries have
// only from 2.36 on; the program never uses random_device, but its code comes
// along with the runtime's exception classes. The link sends those calls here
// (--wrap=arc4random), so the binary needs no newer C library than its own
// calls do, and the numbers come from getrandom(2) as everywhere else.

#include <cstdint>
#include <cstring>

#include "platform/random.h"

extern "C" uint32_t __wrap_arc4random(void) {
  unsigned char bytes[sizeof(uint32_t)];
  platform::RandomBytes(bytes);
  uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
