// The tag-file reader and the texts of its values.
//
// Invariants: every tag name and text is valid UTF-8; a number's text reads
// back as the same double; a file that is one JSON object gives one tag per
// distinct member name, and nothing else gives tags; every text that a plain
// decode takes as an object of at most 64 levels gives its tags.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "fakes/fake_fs.h"
#include "utils/sentrytags.h"
#include "utils/utils.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// Deepest nesting of arrays and objects in `doc`, itself included; without
// recursion, since the plain decode takes any depth.
int Depth(const nlohmann::json& doc) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo = {{&doc, 1}};
  while (!todo.empty()) {
    const auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  fakes::FakeFileSystem fake;
  fake.AddDir("/var/corvane");
  fake.AddFile(utils::kSentryTagsPath, content);
  utils::fs = &fake;
  const auto tags = utils::loadSentryTags(utils::kSentryTagsPath);
  FUZZ_CHECK(utils::GetSentryTags() == tags.value_or(utils::SentryTags{}));
  for (const auto& [name, text] : tags.value_or(utils::SentryTags{})) {
    FUZZ_CHECK(ValidUtf8(name));
    FUZZ_CHECK(ValidUtf8(text));
  }
  // Where the bytes are valid JSON as they stand, compare with a plain decode.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // The plain decode skips a byte-order mark and ends at a NUL; the reader
  // refuses both, and a text nested too deeply.
  if (content.starts_with("\xef\xbb\xbf") || content.find('\0') != std::string::npos || Depth(doc) > 64) {
    FUZZ_CHECK(!tags);
    return 0;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(doc.is_null() ? tags && tags->empty() : !tags);
    return 0;
  }
  // Every number the plain decode takes, the reader takes too.
  FUZZ_CHECK(tags.has_value());
  FUZZ_CHECK(tags->size() == doc.size());
  // The plain decode reads an integer -0 as 0, so texts are compared only
  // where no -0 stands; the numbers are equal either way.
  const bool minus_zero = content.find("-0") != std::string::npos;
  for (const auto& [name, value] : doc.items()) {
    const auto it = tags->find(name);
    FUZZ_CHECK(it != tags->end());
    if (!minus_zero) FUZZ_CHECK(it->second == utils::sentryTagText(value));
    if (value.is_number()) FUZZ_CHECK(std::strtod(it->second.c_str(), nullptr) == value.get<double>());
  }
  return 0;
}
