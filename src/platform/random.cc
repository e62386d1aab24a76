/*
 * Fills buffers from getrandom(2), filling whatever part it could not supply from a clock-seeded
 * Mersenne Twister, and builds 64-bit numbers from those bytes.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace platform {

void RandomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Any error other than EINTR, or a zero return, stops the kernel reads; the bytes already
    // gathered are kept.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == out.size()) return;
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  for (size_t i = got; i < out.size(); ++i) out[i] = static_cast<unsigned char>(gen());
}

uint64_t RandomNumber() {
  unsigned char bytes[sizeof(uint64_t)];
  RandomBytes(bytes);
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace platform
