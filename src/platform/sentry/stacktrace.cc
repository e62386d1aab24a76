#include "platform/sentry/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace platform::sentry {
namespace {

constexpr int kMaxFrames = 128;

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string out(demangled);
  std::free(demangled);
  return out;
}

Frame Resolve(void* address) {
  Frame frame;
  frame.instruction_addr = reinterpret_cast<uintptr_t>(address);
  Dl_info info{};
  void* extra = nullptr;
  // A return address may lie just past the end of a function that ends in a
  // call; the byte before it belongs to the calling instruction.
  if (frame.instruction_addr == 0 || dladdr1(reinterpret_cast<void*>(frame.instruction_addr - 1), &info, &extra,
                                             RTLD_DL_SYMENT) == 0) {
    return frame;
  }
  if (info.dli_fname != nullptr) frame.package = info.dli_fname;
  frame.image_addr = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const auto* sym = static_cast<const ElfW(Sym)*>(extra);
  const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  // dladdr names the nearest exported symbol below the address, which for a
  // static function is some unrelated one: trust it only inside its size.
  if (info.dli_sname != nullptr && sym != nullptr && start != 0 && frame.instruction_addr > start &&
      frame.instruction_addr - 1 < start + sym->st_size) {
    frame.function = Demangle(info.dli_sname);
    frame.symbol_addr = start;
  }
  return frame;
}

}  // namespace

[[gnu::noinline]] std::vector<Frame> CaptureStack(const void* return_address) {
  std::array<void*, kMaxFrames> buffer{};
  const int count = backtrace(buffer.data(), kMaxFrames);
  // Frame 0 is this function; frame 1 its caller.
  int first = std::min(count, 2);
  for (int i = 1; i < count; ++i) {
    if (buffer[static_cast<size_t>(i)] == return_address) {
      first = i;
      break;
    }
  }
  std::vector<Frame> frames;
  frames.reserve(static_cast<size_t>(count - first));
  for (int i = count - 1; i >= first; --i) frames.push_back(Resolve(buffer[static_cast<size_t>(i)]));
  return frames;
}

}  // namespace platform::sentry
