// A buffered reader that cuts a byte stream into tokens (lines by default)
// by a pluggable split rule.
//
// It keeps the input that the split rule has not consumed in a buffer that
// starts at 4,096 bytes, doubles as a token needs room and never grows past
// kMaxTokenSize (65,536) bytes. When the buffer is full of unconsumed input
// and the split rule still asks for more, reading ends with ErrTooLong
// ("token too long"). So a line must fit, together with its line end, into
// 65,536 bytes; a last line without a line end may be 65,535 bytes long.
//
// A read error counts as the end of the input: the unconsumed bytes are still
// offered to the split rule (with the end-of-input flag set) and every token
// that yields is delivered; Err() then gives the read error.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/fs.h"

namespace platform {

inline constexpr size_t kMaxTokenSize = 65536;

// The one error a reader gives for input that does not fit its buffer:
// "token too long". Recognise it with Is().
extern const Error ErrTooLong;

// What a split rule decides for the unconsumed bytes it was given.
struct Split {
  size_t advance = 0;                     // bytes to consume
  std::optional<std::string_view> token;  // a token (a view into the given bytes), or none
  Error error;                            // stops the reading when set
};

// A split rule: the unconsumed bytes and whether the input has ended. With
// no token and no error it asks for more input (or, at the end of the input,
// ends the reading). Advancing past the given bytes, or giving more than 100
// tokens in a row without consuming anything, ends the reading with an error
// (the first 100 of them are delivered).
using SplitFunc = std::function<Split(std::string_view data, bool at_eof)>;

// Lines: a line ends at '\n'; one '\r' just in front of the line end (or at
// the very end of the input) is dropped; the last line needs no '\n'; an
// empty input, or an input ending in '\n', yields no extra empty line.
Split ScanLines(std::string_view data, bool at_eof);

class Scanner {
 public:
  // Reads from `file`, which must outlive the scanner.
  explicit Scanner(File& file, SplitFunc split = ScanLines);
  // Reads an in-memory text, with the same buffer limit as a file.
  explicit Scanner(std::string_view text, SplitFunc split = ScanLines);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Advances to the next token. False when the reading is over: at the end
  // of the input, or at an error (see Err).
  bool Scan();
  // The current token; valid until the next call of Scan.
  std::string_view Token() const { return token_; }
  // Why the reading ended: the absent error at the end of the input,
  // ErrTooLong, a read error or the split rule's error.
  const Error& Err() const { return err_; }

 private:
  Result<size_t> ReadMore(std::span<char> into);
  bool Fail(Error err);

  File* file_ = nullptr;
  std::string_view text_;  // the rest of an in-memory input
  SplitFunc split_;
  std::string buf_;
  size_t start_ = 0;  // unconsumed bytes are buf_[start_, end_)
  size_t end_ = 0;
  std::string_view token_;
  Error err_;
  int stalls_ = 0;  // tokens in a row that consumed nothing
  bool input_ended_ = false;
  bool done_ = false;
};

}  // namespace platform
