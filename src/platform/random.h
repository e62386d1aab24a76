#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Fills `out` from the kernel's random source, getrandom(2). Should the call
// fail (a kernel without it), the rest comes from a generator seeded with the
// clock: still unique enough for names, though not secret.
// std::random_device is avoided on purpose: the C++ runtime linked into the
// program implements it with arc4random, which older C libraries lack.
void RandomBytes(std::span<unsigned char> out);

// One random 64-bit number from RandomBytes.
uint64_t RandomNumber();

}  // namespace platform
