// Error values with a chain of wrapped causes.
//
// An Error is a cheap, shareable handle. The default-constructed Error is the
// absent error ("nil"): it converts to false and prints as "<nil>".
// Errors are built from printf-like formats with the verbs %s, %d, %v, %w and
// %q (see Errorf); %w keeps its argument reachable as the cause, so identity
// tests (Is, IsNotExist) look through every level of wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Error {
 public:
  Error() = default;

  // A plain error with this message and no cause.
  static Error New(std::string message);
  // An error that stands for an errno value; its message is the system's
  // text for it in lower case, e.g. "no such file or directory".
  static Error FromErrno(int errnum);

  explicit operator bool() const { return node_ != nullptr; }

  // The whole message; "<nil>" for the absent error.
  const std::string& Message() const;
  // The wrapped cause, or the absent error.
  Error Cause() const;
  // The errno this error stands for, or 0.
  int Errno() const;
  // A short label of the kind of error, shown by error reports.
  const std::string& TypeName() const;

  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;

  // Same identity (not the same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(std::string message, Error cause, std::string type_name);
  friend class FormatArg;

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  int errnum = 0;
  std::string type_name;
};

// An error with the given message that wraps `cause`.
Error Wrap(std::string message, Error cause, std::string type_name = "wrapped");

// True when some error in the chain stands for `errnum`.
bool HasErrno(const Error& err, int errnum);

// True when some error in the chain stands for ENOENT ("does not exist").
bool IsNotExist(const Error& err);

using Duration = std::chrono::nanoseconds;

// One argument of a format. Texts, integers, errors (possibly absent) and
// durations (printed in the duration text form).
class FormatArg {
 public:
  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}
  FormatArg(int v) : kind_(Kind::kSigned), signed_(v) {}
  FormatArg(long v) : kind_(Kind::kSigned), signed_(v) {}
  FormatArg(long long v) : kind_(Kind::kSigned), signed_(v) {}
  FormatArg(unsigned v) : kind_(Kind::kUnsigned), unsigned_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::kUnsigned), unsigned_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::kUnsigned), unsigned_(v) {}
  FormatArg(const Error& err) : kind_(Kind::kError), error_(err) {}
  FormatArg(Duration d) : kind_(Kind::kDuration), signed_(d.count()) {}

  enum class Kind { kText, kSigned, kUnsigned, kError, kDuration };
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  long long signed_value() const { return signed_; }
  unsigned long long unsigned_value() const { return unsigned_; }
  const Error& error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
  Error error_;
};

// Formats like Go's fmt.Sprintf for the verbs this program uses:
//   %s  text unchanged (an error's message)
//   %d  decimal integer
//   %v  default text: the text, the number, the error's message or "<nil>",
//       the duration in its text form
//   %w  like %v; Errorf also keeps the error as the cause
//   %q  double-quoted text (see Quote)
//   %%  a percent sign
std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args);

// Builds an error from a format. A %w argument becomes the cause (only the
// first %w counts). Without arguments the format is the plain message.
Error Errorf(std::string_view format, std::initializer_list<FormatArg> args = {});

// Double-quoted form of a text: backslash and double quote escaped, \a \b \f
// \n \r \t \v, other control bytes and invalid UTF-8 bytes as \xNN, C1
// controls as \u00NN, other printable characters as they are.
std::string Quote(std::string_view text);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The error of a result, or the absent error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

}  // namespace platform
