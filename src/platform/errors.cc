/*
 * Errors are immutable chains of shared nodes, each holding a message, a cause, an errno value and
 * a type name. A default Error holds no node and reads as "<nil>". New, FromErrno and Wrap build
 * nodes, while Is and HasErrno walk the cause chain. Errorf formats printf-style through Format,
 * and the first non-nil error given to %w becomes the cause. Quote escapes text for %q.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#include "platform/duration.h"

namespace platform {

namespace {

const std::string& NilText() {
  static const std::string text = "<nil>";
  return text;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t min = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4 would
  // exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and surrogates are refused: bytes E0 80 80 decode to 0,
  // which is below the 0x800 minimum.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendValue(std::string& out, const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
      out += arg.text();
      break;
    case FormatArg::Kind::kSigned:
      out += std::to_string(arg.signed_value());
      break;
    case FormatArg::Kind::kUnsigned:
      out += std::to_string(arg.unsigned_value());
      break;
    case FormatArg::Kind::kError:
      out += arg.error().Message();
      break;
    case FormatArg::Kind::kDuration:
      out += FormatDuration(Duration(arg.signed_value()));
      break;
  }
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args, Error* cause) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone '%' at the end of the format is copied as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Each verb takes the next argument whatever its letter. Once the arguments run out, a verb
    // prints as "%!v(MISSING)".
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    // %q quotes only text; any other kind of argument prints as plain %v would.
    if (verb == 'q' && arg.kind() == FormatArg::Kind::kText) {
      out += Quote(arg.text());
    } else {
      // Only Errorf passes a cause pointer. The first %w argument that is a non-nil error sets the
      // cause, and later ones are printed only.
      if (verb == 'w' && cause != nullptr && !*cause && arg.kind() == FormatArg::Kind::kError) {
        *cause = arg.error();
      }
      AppendValue(out, arg);
    }
  }
  return out;
}

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Error(), 0, "errors"}));
}

Error Error::FromErrno(int errnum) {
  return Error(std::make_shared<const Node>(Node{ErrnoText(errnum), Error(), errnum, "errno"}));
}

const std::string& Error::Message() const { return node_ ? node_->message : NilText(); }

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

int Error::Errno() const { return node_ ? node_->errnum : 0; }

const std::string& Error::TypeName() const {
  static const std::string nil_type = "nil";
  return node_ ? node_->type_name : nil_type;
}

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error. Otherwise matching is by node identity along the cause
  // chain, so a separately made error with the same text does not match.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(std::string message, Error cause, std::string type_name) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), std::move(cause), 0, std::move(type_name)}));
}

bool HasErrno(const Error& err, int errnum) {
  // The first node in the chain whose errno equals errnum matches.
  for (Error e = err; e; e = e.Cause()) {
    if (e.Errno() == errnum) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  return Format(format, args, nullptr);
}

Error Errorf(std::string_view format, std::initializer_list<FormatArg> args) {
  Error cause;
  std::string message = Format(format, args, &cause);
  if (cause) return Wrap(std::move(message), cause);
  return Error::New(std::move(message));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          // Other control bytes and DEL become \xNN; for example, byte 0x01 gives "\x01".
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            AppendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(text, i, cp);
    // A byte that starts no valid sequence is escaped alone as \xNN, and scanning resumes at the
    // next byte.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    if (cp <= 0x9F || cp == 0xAD) {
      // C1 controls and the soft hyphen are not printable.
      out += "\\u";
      AppendHex(out, static_cast<unsigned>(cp), 4);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace platform
