#include "platform/reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Scanned {
  std::vector<std::string> tokens;
  Error err;
};

Scanned ScanAll(Scanner& sc) {
  Scanned out;
  while (sc.Scan()) out.tokens.emplace_back(sc.Token());
  out.err = sc.Err();
  EXPECT_FALSE(sc.Scan()) << "a finished scanner must stay finished";
  return out;
}

Scanned ScanText(std::string_view text) {
  Scanner sc(text);
  return ScanAll(sc);
}

// A file that hands out its content in pieces of at most `chunk` bytes and
// can fail once its content is used up.
class ChunkedFile final : public File {
 public:
  ChunkedFile(std::string content, size_t chunk, int fail_errno = 0)
      : content_(std::move(content)), chunk_(chunk), fail_errno_(fail_errno) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads_;
    if (pos_ == content_.size() && fail_errno_ != 0) return std::unexpected(PathError("read", "chunked", fail_errno_));
    const size_t n = std::min({buf.size(), chunk_, content_.size() - pos_});
    std::memcpy(buf.data(), content_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view) override { return std::unexpected(Error::New("read-only")); }
  Result<FileInfo> Stat() override { return FileInfo{}; }
  Status Truncate(int64_t) override { return {}; }
  Status Lock() override { return {}; }
  Result<bool> TryLock() override { return true; }
  Status Close() override { return {}; }
  int reads() const { return reads_; }

 private:
  std::string content_;
  size_t chunk_;
  int fail_errno_;
  size_t pos_ = 0;
  int reads_ = 0;
};

TEST(ScannerTest, LineEndings) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"\n", {""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"a\r\r\n", {"a\r"}},          // only the one CR next to the LF goes
      {"a\rb\n", {"a\rb"}},          // a CR inside a line stays
      {"a\r", {"a"}},                // last line without LF: its final CR goes too
      {" ID = x \n", {" ID = x "}},  // no trimming
      {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    Scanned s = ScanText(c.text);
    EXPECT_EQ(s.tokens, c.lines);
    EXPECT_FALSE(s.err);
  }
}

TEST(ScannerTest, LineLimitCountsTheLineEnd) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> lines;  // delivered before the reading stops
    bool too_long;
  };
  const std::string max_line(kMaxTokenSize - 1, 'x');
  const std::string over_line(kMaxTokenSize, 'x');
  const std::vector<Case> cases = {
      {"65535 bytes and LF fit", "a\n" + max_line + "\nb\n", {"a", max_line, "b"}, false},
      {"65535 bytes as the last line fit", "a\n" + max_line, {"a", max_line}, false},
      {"65536 bytes and LF do not fit", "a\n" + over_line + "\nb\n", {"a"}, true},
      {"65536 bytes as the last line do not fit", "a\n" + over_line, {"a"}, true},
      {"65534 bytes and CRLF fit", max_line.substr(1) + "\r\nb", {max_line.substr(1), "b"}, false},
      {"65535 bytes and CRLF do not fit", max_line + "\r\nb", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanned s = ScanText(c.text);
    EXPECT_EQ(s.tokens, c.lines);
    if (c.too_long) {
      EXPECT_TRUE(s.err.Is(ErrTooLong));
      EXPECT_EQ(s.err.Message(), "token too long");
    } else {
      EXPECT_FALSE(s.err) << s.err.Message();
    }
  }
}

TEST(ScannerTest, FileReadInSmallPiecesGivesTheSameLines) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)) + std::to_string(i));
    text += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    ChunkedFile file(text, chunk);
    Scanner sc(file);
    Scanned s = ScanAll(sc);
    EXPECT_EQ(s.tokens, expected);
    EXPECT_FALSE(s.err);
  }
}

TEST(ScannerTest, ReadErrorEndsInputButDeliversWhatWasRead) {
  ChunkedFile file("one\ntwo\nthree", 5, EIO);
  Scanner sc(file);
  Scanned s = ScanAll(sc);
  EXPECT_EQ(s.tokens, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(s.err.Message(), "read chunked: input/output error");
  EXPECT_FALSE(s.err.Is(ErrTooLong));
}

TEST(ScannerTest, StopsReadingAtTooLongLine) {
  // Whatever follows the long line is never asked for.
  ChunkedFile file("a\n" + std::string(kMaxTokenSize, 'y') + "\n" + std::string(1 << 20, 'z'), 4096);
  Scanner sc(file);
  Scanned s = ScanAll(sc);
  EXPECT_EQ(s.tokens, std::vector<std::string>{"a"});
  EXPECT_TRUE(s.err.Is(ErrTooLong));
  EXPECT_LT(file.reads(), 40);
}

TEST(ScannerTest, PluggableSplitRule) {
  // Records end at ';', the last one may end at the end of the input.
  auto semicolons = [](std::string_view data, bool at_eof) -> Split {
    if (const size_t i = data.find(';'); i != std::string_view::npos) return {i + 1, data.substr(0, i), Error()};
    if (at_eof && !data.empty()) return {data.size(), data, Error()};
    return {};
  };
  Scanner sc(std::string_view("a;b\nc;;d"), semicolons);
  Scanned s = ScanAll(sc);
  EXPECT_EQ(s.tokens, (std::vector<std::string>{"a", "b\nc", "", "d"}));
  EXPECT_FALSE(s.err);
}

TEST(ScannerTest, SplitRuleErrorsStopTheReading) {
  const Error bad = Error::New("bad record");
  int calls = 0;
  Scanner failing(std::string_view("a\nb\n"), [&](std::string_view data, bool at_eof) -> Split {
    if (++calls == 2) return {0, std::nullopt, bad};
    return ScanLines(data, at_eof);
  });
  Scanned s = ScanAll(failing);
  EXPECT_EQ(s.tokens, std::vector<std::string>{"a"});
  EXPECT_EQ(s.err, bad);

  Scanner stalling(std::string_view("x"), [](std::string_view, bool) -> Split { return {0, "", Error()}; });
  s = ScanAll(stalling);
  EXPECT_EQ(s.tokens.size(), 100u);
  EXPECT_EQ(s.err.Message(), "split rule made no progress");

  Scanner overreaching(std::string_view("x"), [](std::string_view d, bool) -> Split {
    return {d.size() + 1, "", Error()};
  });
  s = ScanAll(overreaching);
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_EQ(s.err.Message(), "split rule advanced beyond its input");
}

}  // namespace
}  // namespace platform
