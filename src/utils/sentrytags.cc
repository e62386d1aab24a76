#include "utils/sentrytags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "utils/utils.h"

namespace utils {
namespace {

// Deepest nesting of arrays and objects, the tag object itself included:
// the value texts are built recursively, so a deeper file would exhaust the
// stack.
constexpr int kMaxTagNesting = 64;

// Site tags are a handful of short texts; a larger file is refused unread.
constexpr size_t kMaxTagFileBytes = size_t{1} << 20;

// Calls visit(i) for each byte text[i] outside the strings of a JSON text;
// the quotes themselves and everything between them are skipped.
template <class Visit>
void ForEachOutsideStrings(std::string_view text, Visit visit) {
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else {
      visit(i);
    }
  }
}

// Whether the arrays and objects of a JSON text nest no deeper than
// kMaxTagNesting. Brackets inside strings do not count.
bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  ForEachOutsideStrings(text, [&](size_t i) {
    if (text[i] == '[' || text[i] == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (text[i] == ']' || text[i] == '}') {
      --depth;
    }
  });
  return deepest <= kMaxTagNesting;
}

std::string NumberText(double d) {
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  const std::string sci(buf.data(), r.ptr);
  const size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 5) return sci;
  r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD, as a decoder of
// arbitrary files should rather than refuse the whole text.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = ValidSequence(s);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

platform::Result<std::string> ReadWhole(const std::string& path) {
  auto file = fs->Open(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  std::array<char, 4096> buf{};
  while (true) {
    auto n = (*file)->Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return content;
    content.append(buf.data(), *n);
    if (content.size() > kMaxTagFileBytes) {
      return std::unexpected(platform::Errorf("read %s: larger than %d bytes", {path, kMaxTagFileBytes}));
    }
  }
}

// The text with every integer -0 written as -0.0: the parser reads an
// integer literal as an integer, which has no negative zero, and the sign
// would be lost. Strings are left alone.
std::string KeepNegativeZero(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  ForEachOutsideStrings(text, [&](size_t i) {
    if (text[i] != '-' || i + 1 >= text.size() || text[i + 1] != '0') return;
    if (i + 2 < text.size() && std::string_view("0123456789.eE").find(text[i + 2]) != std::string_view::npos) return;
    out.append(text, copied, i + 2 - copied);
    out += ".0";
    copied = i + 2;
  });
  out.append(text, copied);
  return out;
}

}  // namespace

std::string sentryTagText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return NumberText(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        // Appended piece by piece: GCC 12 at -O3 misreads `const char* + std::string&&` (-Wrestrict).
        if (i) out.push_back(' ');
        out.append(sentryTagText(value[i]));
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object keeps its names sorted bytewise, as Go prints maps.
      std::string out = "map[";
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        out += (first ? "" : " ") + name + ":" + sentryTagText(member);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

platform::Result<SentryTags> loadSentryTags(const std::string& path) {
  platform::Result<std::string> content = ReadWhole(path);
  if (!content) return std::unexpected(content.error());
  // The parser would skip a byte-order mark and stop at a NUL as at the end
  // of the text; neither belongs in a JSON text.
  if (content->starts_with("\xef\xbb\xbf") || content->find('\0') != std::string::npos) {
    return std::unexpected(platform::Errorf("decode %s: not a JSON text", {path}));
  }
  if (!NestingWithinLimit(*content)) {
    return std::unexpected(platform::Errorf("decode %s: nested deeper than %d levels", {path, kMaxTagNesting}));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ReplaceInvalidUtf8(KeepNegativeZero(*content)));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(platform::Errorf("decode %s: %s", {path, e.what()}));
  }
  if (doc.is_null()) return SentryTags{};
  if (!doc.is_object()) {
    return std::unexpected(platform::Errorf("decode %s: the content is not a JSON object", {path}));
  }
  SentryTags tags;
  for (const auto& [name, value] : doc.items()) tags[name] = sentryTagText(value);
  return tags;
}

SentryTags GetSentryTags() { return loadSentryTags(kSentryTagsPath).value_or(SentryTags{}); }

}  // namespace utils
