#include "platform/gzip.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

namespace {

constexpr size_t kInputBlock = 64 * 1024;
// windowBits for inflateInit2: the largest window, gzip framing only.
constexpr int kGzipWindow = 15 + 16;

class GzipReader final : public File {
 public:
  GzipReader(std::unique_ptr<File> compressed, std::string path)
      : compressed_(std::move(compressed)), path_(std::move(path)), input_(new unsigned char[kInputBlock]) {
    std::memset(&stream_, 0, sizeof stream_);
    if (inflateInit2(&stream_, kGzipWindow) == Z_OK) {
      ready_ = true;
    } else {
      error_ = Failure(stream_.msg != nullptr ? stream_.msg : "out of memory");
    }
  }
  ~GzipReader() override {
    if (ready_) inflateEnd(&stream_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    if (error_) return std::unexpected(error_);
    if (done_ || buf.empty()) return 0;
    // zlib counts in unsigned int.
    const size_t want = std::min<size_t>(buf.size(), UINT_MAX);
    stream_.next_out = reinterpret_cast<unsigned char*>(buf.data());
    stream_.avail_out = static_cast<unsigned>(want);
    while (stream_.avail_out == want) {
      if (stream_.avail_in == 0 && !input_ended_) {
        auto n = compressed_->Read(std::span<char>(reinterpret_cast<char*>(input_.get()), kInputBlock));
        if (!n) return Fail(n.error(), want);
        if (*n == 0) {
          input_ended_ = true;
        } else {
          stream_.next_in = input_.get();
          stream_.avail_in = static_cast<unsigned>(*n);
        }
      }
      if (stream_.avail_in == 0 && input_ended_ && !member_started_) {
        // The input ended between members, or before the first one.
        if (!any_member_) return Fail(Failure("unexpected end of compressed data"), want);
        done_ = true;
        break;
      }
      member_started_ = true;
      // Where the input ended inside a member, the inflater may still hold
      // text that did not fit the last buffer: it is handed out before the
      // error.
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow; gzip(1) reads it as more of the text.
        any_member_ = true;
        member_started_ = false;
        if (inflateReset(&stream_) != Z_OK) return Fail(Failure("cannot restart the inflater"), want);
      } else if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && input_ended_) {
        // Nothing more comes out of what there is.
        return Fail(Failure("unexpected end of compressed data"), want);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Failure(stream_.msg != nullptr ? stream_.msg : "invalid compressed data"), want);
      }
    }
    return want - stream_.avail_out;
  }

  Status Write(std::string_view) override { return std::unexpected(PathError("write", path_, EBADF)); }
  Result<FileInfo> Stat() override { return compressed_->Stat(); }
  Status Truncate(int64_t) override { return std::unexpected(PathError("truncate", path_, EBADF)); }
  Status Lock() override { return std::unexpected(PathError("lock", path_, EBADF)); }
  Result<bool> TryLock() override { return std::unexpected(PathError("lock", path_, EBADF)); }
  Status Close() override { return compressed_->Close(); }

 private:
  Error Failure(std::string_view reason) const { return Errorf("read %s: %s", {path_, reason}); }

  // Hands out what was inflated before the failure first; the next read
  // gives the error.
  Result<size_t> Fail(Error err, size_t want) {
    error_ = std::move(err);
    const size_t got = want - stream_.avail_out;
    if (got > 0) return got;
    return std::unexpected(error_);
  }

  std::unique_ptr<File> compressed_;
  std::string path_;
  std::unique_ptr<unsigned char[]> input_;
  z_stream stream_;
  bool ready_ = false;
  bool input_ended_ = false;
  bool member_started_ = false;  // bytes of the current member went in
  bool any_member_ = false;      // a whole member was read
  bool done_ = false;
  Error error_;
};

}  // namespace

std::unique_ptr<File> NewGzipReader(std::unique_ptr<File> compressed, std::string path) {
  return std::make_unique<GzipReader>(std::move(compressed), std::move(path));
}

}  // namespace platform
