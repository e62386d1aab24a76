/*
 * Splits a file or a string into tokens with a replaceable split rule, ScanLines being the line
 * rule. Scan keeps unconsumed bytes in one buffer, moves them to the front, and grows the buffer
 * as needed. After each read it asks the rule again, until the rule gives a token or the input
 * ends.
 */
#include "platform/reader.h"

#include <algorithm>
#include <cstring>

namespace platform {

const Error ErrTooLong = Error::New("token too long");

namespace {

constexpr size_t kStartBufferSize = 4096;
constexpr int kMaxStalls = 100;

std::string_view DropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

// A line is returned without its newline and one trailing carriage return: "ab\r\ncd" advances 4
// and gives "ab". At end of input an unterminated last line is still a token.
Split ScanLines(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return {};
  if (const size_t nl = data.find('\n'); nl != std::string_view::npos) {
    return {nl + 1, DropCR(data.substr(0, nl)), Error()};
  }
  if (at_eof) return {data.size(), DropCR(data), Error()};
  return {};
}

Scanner::Scanner(File& file, SplitFunc split) : file_(&file), split_(std::move(split)) {}

Scanner::Scanner(std::string_view text, SplitFunc split) : text_(text), split_(std::move(split)) {}

bool Scanner::Fail(Error err) {
  err_ = std::move(err);
  done_ = true;
  token_ = {};
  return false;
}

Result<size_t> Scanner::ReadMore(std::span<char> into) {
  if (file_ != nullptr) return file_->Read(into);
  const size_t n = std::min(into.size(), text_.size());
  std::memcpy(into.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

bool Scanner::Scan() {
  if (done_) return false;
  for (;;) {
    // The rule also runs once input has ended with nothing buffered, so it can still produce a
    // final token.
    if (end_ > start_ || input_ended_) {
      const std::string_view data(buf_.data() + start_, end_ - start_);
      Split s = split_(data, input_ended_);
      if (s.error) return Fail(std::move(s.error));
      if (s.advance > data.size()) return Fail(Error::New("split rule advanced beyond its input"));
      start_ += s.advance;
      if (s.token) {
        // A rule that keeps giving tokens without consuming would never end.
        stalls_ = s.advance == 0 ? stalls_ + 1 : 0;
        if (stalls_ > kMaxStalls) return Fail(Error::New("split rule made no progress"));
        token_ = *s.token;
        return true;
      }
    }
    if (input_ended_) {
      done_ = true;
      token_ = {};
      return false;
    }
    // Keep the unconsumed bytes at the front, so the limit is on them alone.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxTokenSize) return Fail(ErrTooLong);
      // The buffer grows 4096, 8192 and so on, up to kMaxTokenSize; a full buffer at that size
      // means one pending token exceeds the limit.
      buf_.resize(buf_.empty() ? kStartBufferSize : std::min(buf_.size() * 2, kMaxTokenSize));
    }
    Result<size_t> n = ReadMore(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    // A read error ends input like end of file: the rule still gets the buffered bytes, and err_
    // keeps the error.
    if (!n) {
      err_ = n.error();
      input_ended_ = true;
    } else if (*n == 0) {
      input_ended_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace platform
