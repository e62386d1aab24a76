// A read-only file over a string, for reader tests: reads return at most
// `max_read` bytes, and every read at or past `fail_at` fails with EIO, as a
// bad sector would (a read that reaches it first returns what lies before).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs.h"

namespace trigger {

class MemoryFile final : public platform::File {
 public:
  static constexpr size_t kNever = static_cast<size_t>(-1);

  explicit MemoryFile(std::string data, size_t max_read = kNever, size_t fail_at = kNever)
      : data_(std::move(data)), max_read_(max_read), fail_at_(fail_at) {}

  platform::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= fail_at_) return std::unexpected(platform::PathError("read", "memory", EIO));
    const size_t n = std::min({buf.size(), max_read_, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  platform::Status Write(std::string_view) override { return ReadOnly("write"); }
  platform::Result<platform::FileInfo> Stat() override {
    platform::FileInfo info;
    info.size = static_cast<int64_t>(data_.size());
    return info;
  }
  platform::Status Truncate(int64_t) override { return ReadOnly("truncate"); }
  platform::Status Lock() override { return {}; }
  platform::Result<bool> TryLock() override { return true; }
  platform::Status Close() override { return {}; }

 private:
  static platform::Status ReadOnly(std::string_view op) {
    return std::unexpected(platform::PathError(op, "memory", EBADF));
  }

  std::string data_;
  size_t max_read_;
  size_t fail_at_;
  size_t pos_ = 0;
};

}  // namespace trigger
