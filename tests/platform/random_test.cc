#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace platform {
namespace {

// Every byte of the buffer is written, odd lengths and lengths past one
// getrandom block included: a 16-byte run left at its fill pattern would be a
// 1 in 2^128 chance.
TEST(RandomTest, FillsTheWholeBuffer) {
  for (const size_t size : {size_t{1}, size_t{17}, size_t{4096}, size_t{40'000}}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> buffer(size + 16, 0xa5);
    RandomBytes(std::span(buffer).first(size));
    for (size_t start = 0; start + 16 <= size; start += 16) {
      bool changed = false;
      for (size_t i = start; i < start + 16; ++i) changed |= buffer[i] != 0xa5;
      EXPECT_TRUE(changed) << "bytes " << start << " to " << start + 15 << " untouched";
    }
    // Nothing past the span.
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xa5) << i;
  }
}

TEST(RandomTest, NumbersDiffer) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(RandomNumber());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace platform
