// The gzip reader over in-memory files: whole texts at every read size,
// members one after another, and damage of every kind ending the text after
// what came before it.
#include "platform/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fakes/gzip_text.h"
#include "trigger/memory_file.h"

namespace platform {
namespace {

using trigger::MemoryFile;

struct ReadAll {
  std::string text;
  Error error;
};

// Reads the decompressed text in reads of `read_size` bytes up to the end or
// the first error.
ReadAll Inflate(const std::string& gz, size_t read_size = 65536, size_t max_input_read = MemoryFile::kNever,
                size_t fail_at = MemoryFile::kNever) {
  auto reader = NewGzipReader(std::make_unique<MemoryFile>(gz, max_input_read, fail_at), "/x/day.log.gz");
  ReadAll out;
  std::string buf(read_size, '\0');
  for (;;) {
    auto n = reader->Read(buf);
    if (!n) {
      out.error = n.error();
      // The error stays.
      EXPECT_FALSE(reader->Read(buf));
      return out;
    }
    if (*n == 0) return out;
    out.text.append(buf, 0, *n);
  }
}

std::string RandomText(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const std::string_view kWords[] = {"** Alert 1710237797.4132: ", "Rule: 1010 ", "zavik.so ", "segfault ",
                                            "\n", "php-fpm[12]: ", "web01->/var/log/messages "};
  std::string text;
  while (text.size() < size) {
    if (rng() % 8 == 0) {
      text += static_cast<char>(rng());  // now and then a byte of any value
    } else {
      text += kWords[rng() % std::size(kWords)];
    }
  }
  text.resize(size);
  return text;
}

TEST(GzipReaderTest, GivesTheWholeTextAtEveryReadSize) {
  const std::string kTexts[] = {"", "x", RandomText(5000, 1), RandomText(300000, 2), std::string(1 << 20, 'z')};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.size());
    const std::string gz = fakes::Gzip(text);
    for (const size_t read_size : {1u, 7u, 4096u, 262144u}) {
      if (read_size < 4096 && text.size() > 10000) continue;
      for (const size_t input_read : {MemoryFile::kNever, size_t{1}, size_t{100}}) {
        if (input_read == 1 && gz.size() > 20000) continue;
        const ReadAll got = Inflate(gz, read_size, input_read);
        EXPECT_FALSE(got.error) << got.error.Message();
        EXPECT_TRUE(got.text == text);
      }
    }
  }
}

TEST(GzipReaderTest, ReadsMembersOneAfterAnother) {
  const std::string a = RandomText(70000, 3);
  const std::string b = RandomText(100, 4);
  const ReadAll got = Inflate(fakes::Gzip(a) + fakes::Gzip("") + fakes::Gzip(b, 1));
  EXPECT_FALSE(got.error) << got.error.Message();
  EXPECT_TRUE(got.text == a + b);
}

TEST(GzipReaderTest, DamageEndsTheTextAfterWhatCameBefore) {
  const std::string text = RandomText(400000, 5);
  const std::string gz = fakes::Gzip(text);
  std::string flipped = gz;
  flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x55);
  std::string bad_check = gz;
  bad_check[gz.size() - 6] = static_cast<char>(bad_check[gz.size() - 6] ^ 1);  // the CRC-32 of the text
  // A changed byte may decode to other text before zlib notices.
  const struct {
    const char* name;
    std::string gz;
    const char* reason;
    bool text_kept;
  } kCases[] = {
      {"cut in the middle", gz.substr(0, gz.size() / 2), "unexpected end of compressed data", true},
      {"cut in the trailer", gz.substr(0, gz.size() - 3), "unexpected end of compressed data", true},
      {"cut in the header", gz.substr(0, 5), "unexpected end of compressed data", true},
      {"empty file", "", "unexpected end of compressed data", true},
      {"not gzip at all", "** Alert 1710237797.4132: plain text\n", "incorrect header check", true},
      {"a byte changed", flipped, nullptr, false},
      {"wrong check value", bad_check, "incorrect data check", true},
      {"garbage after the member", gz + "garbage", "incorrect header check", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadAll got = Inflate(c.gz, 4096);
    ASSERT_TRUE(got.error);
    if (c.reason != nullptr) {
      EXPECT_EQ(got.error.Message(), std::string("read /x/day.log.gz: ") + c.reason);
    }
    // What came out is the text's beginning (compared quietly: it is long).
    EXPECT_LE(got.text.size(), text.size());
    if (c.text_kept) {
      EXPECT_TRUE(got.text == text.substr(0, got.text.size()));
    }
  }
  // Cut in the middle, most of the first half comes out.
  EXPECT_GT(Inflate(gz.substr(0, gz.size() / 2)).text.size(), text.size() / 4);
}

// A day file still being compressed ends inside its member: all the text
// that its bytes hold comes out before the error, however small the reads,
// although the inflater holds the end of it when the input ends.
TEST(GzipReaderTest, ACutFileGivesTheSameTextAtEveryReadSize) {
  const std::string text = RandomText(5000, 6);
  const std::string gz = fakes::Gzip(text);
  for (const size_t cut : {gz.size() - 3, gz.size() - 8, gz.size() / 2}) {
    const std::string head = gz.substr(0, cut);
    const ReadAll whole = Inflate(head);
    ASSERT_TRUE(whole.error);
    if (cut >= gz.size() - 8) {
      EXPECT_TRUE(whole.text == text);
    }
    for (const size_t read_size : {1u, 2u, 7u}) {
      for (const size_t input_read : {MemoryFile::kNever, size_t{1}}) {
        SCOPED_TRACE(testing::Message() << "cut " << cut << ", reads of " << read_size << ", input reads of "
                                        << input_read);
        const ReadAll got = Inflate(head, read_size, input_read);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error.Message(), "read /x/day.log.gz: unexpected end of compressed data");
        EXPECT_EQ(got.text.size(), whole.text.size());
        EXPECT_TRUE(got.text == whole.text);
      }
    }
  }
}

TEST(GzipReaderTest, AReadErrorOfTheFileComesBackAsItIs) {
  const std::string text = RandomText(200000, 6);
  const std::string gz = fakes::Gzip(text);
  const ReadAll got = Inflate(gz, 4096, MemoryFile::kNever, gz.size() / 2);
  EXPECT_EQ(got.error.Message(), "read memory: input/output error");
  EXPECT_TRUE(got.text == text.substr(0, got.text.size()));
}

TEST(GzipReaderTest, WritingFails) {
  auto reader = NewGzipReader(std::make_unique<MemoryFile>(fakes::Gzip("x")), "/x/day.log.gz");
  EXPECT_EQ(reader->Write("y").error().Message(), "write /x/day.log.gz: bad file descriptor");
  EXPECT_TRUE(reader->Stat());
}

}  // namespace
}  // namespace platform
