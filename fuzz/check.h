// The invariant check of the fuzz targets: a broken invariant aborts, which
// every engine records as a finding, with the reason on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)

namespace fuzz {

// Targets with two inputs to check: the first byte's lowest bit picks which
// one gets the rest of the bytes.
template <class Even, class Odd>
int SplitOnFirstByte(const uint8_t* data, size_t size, Even even, Odd odd) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    even(rest);
  } else {
    odd(rest);
  }
  return 0;
}

}  // namespace fuzz
