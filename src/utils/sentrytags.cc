#include "utils/sentrytags.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "utils/utils.h"

namespace utils {
namespace {

// Deepest nesting of arrays and objects, the tag object itself included:
// the value texts are built recursively, so a deeper file would exhaust the
// stack.
constexpr int kMaxTagNesting = 64;

// Site tags are a handful of short texts; a larger file is refused unread.
constexpr size_t kMaxTagFileBytes = size_t{1} << 20;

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

// Each byte that is not part of valid UTF-8 becomes U+FFFD, as a decoder of
// arbitrary files should rather than refuse the whole text.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = platform::Utf8SequenceLength(s);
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

// Builds the decoded value from the parser's events, as a plain parse would,
// with two differences: every number is a double, the sign of an integer -0
// kept (the parser reads "-0" as the integer 0, which has none; it hands
// over 0 as unsigned and "-0" as signed); and nesting deeper than
// kMaxTagNesting stops the parse.
class TagFileDecoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json& Value() { return root_; }
  bool TooDeep() const { return too_deep_; }
  const std::string& ParseError() const { return parse_error_; }

  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override {
    return Add(value == 0 ? -0.0 : static_cast<double>(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return Add(static_cast<double>(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Add(value); }
  bool string(string_t& value) override { return Add(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // never in JSON text
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parse_error_ = e.what();
    return false;
  }

 private:
  // Puts `value` where the parse stands: the whole text, the next element
  // of an array, or the member named by the last key (a later one wins).
  // Gives where it went.
  nlohmann::json* Place(nlohmann::json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    nlohmann::json& member = container[key_];
    member = std::move(value);
    return &member;
  }
  bool Add(nlohmann::json value) {
    Place(std::move(value));
    return true;
  }
  bool Open(nlohmann::json container) {
    if (static_cast<int>(open_.size()) >= kMaxTagNesting) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json root_;
  // The arrays and objects still open, outermost first. A pointer stays
  // valid: only the innermost container grows.
  std::vector<nlohmann::json*> open_;
  std::string key_;
  bool too_deep_ = false;
  std::string parse_error_;
};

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
  TagFileDecoder decoder;
  if (!nlohmann::json::sax_parse(ReplaceInvalidUtf8(*content), &decoder)) {
    if (decoder.TooDeep()) {
      return std::unexpected(platform::Errorf("decode %s: nested deeper than %d levels", {path, kMaxTagNesting}));
    }
    return std::unexpected(platform::Errorf("decode %s: %s", {path, decoder.ParseError()}));
  }
  const nlohmann::json& doc = decoder.Value();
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
