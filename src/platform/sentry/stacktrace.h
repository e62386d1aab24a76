// The call stack of the calling thread, for error events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sentry {

struct Frame {
  uintptr_t instruction_addr = 0;  // a return address
  std::string function;            // demangled; empty when unresolved
  uintptr_t symbol_addr = 0;       // start of `function`, or 0
  std::string package;             // path of the containing image, or empty
  uintptr_t image_addr = 0;        // load address of that image, or 0
};

// The frames of the current call stack, caller first, starting at the frame
// that `return_address` (a __builtin_return_address(0) of some function
// still on the stack) returns into; the frames above it, which belong to
// the capture itself, are left out. When it is not found, every frame above
// this function's caller is kept. Function names are resolved from the
// images' dynamic symbol tables only where the address lies inside a symbol.
std::vector<Frame> CaptureStack(const void* return_address);

}  // namespace platform::sentry
