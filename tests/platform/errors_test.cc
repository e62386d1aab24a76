/*
 * Exercises the Error type and its formatting helpers. An empty Error reads as <nil>. Errorf with
 * %w wraps a cause that Is and Cause can still reach at any depth, while %v copies only the text.
 * It also checks PathError messages, IsNotExist through wrapping, the Sprintf verbs and the
 * escapes produced by Quote.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs.h"

namespace platform {
namespace {

TEST(ErrorsTest, AbsentErrorPrintsNil) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_EQ(Sprintf("failed to get version of %s: %v", {"p", nil}), "failed to get version of p: <nil>");
}

TEST(ErrorsTest, WrapKeepsIdentityThroughEveryLevel) {
  const Error sentinel = Error::New("newer version of package is not available");
  const Error once = Errorf("failed to get latest available version: %w", {sentinel});
  const Error twice = Errorf("failed to update package: %w", {once});
  EXPECT_EQ(twice.Message(),
            "failed to update package: failed to get latest available version: newer version of package is not available");
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_TRUE(once.Is(sentinel));
  // Cause returns only the directly wrapped error, one level down, while Is searches the whole
  // chain by identity rather than by text.
  EXPECT_EQ(twice.Cause(), once);
  // Same text, other identity.
  EXPECT_FALSE(twice.Is(Error::New("newer version of package is not available")));
}

TEST(ErrorsTest, PercentVEndsTheChain) {
  const Error sentinel = Error::New("boom");
  const Error flattened = Errorf("failed to write pid file: %v", {sentinel});
  EXPECT_EQ(flattened.Message(), "failed to write pid file: boom");
  // With %v only the message text survives, so the result has no cause and Is can no longer find
  // the sentinel.
  EXPECT_FALSE(flattened.Is(sentinel));
  EXPECT_FALSE(flattened.Cause());
}

TEST(ErrorsTest, NotExistIsFoundThroughWrapping) {
  const Error path = PathError("open", "/x", ENOENT);
  EXPECT_EQ(path.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(path));
  EXPECT_TRUE(IsNotExist(Errorf("failed to read %s: %w", {"/x", path})));
  // Flattened with %v, the PathError loses its errno along with its identity, so IsNotExist
  // answers false. EACCES is not treated as a not-exist errno at all.
  EXPECT_FALSE(IsNotExist(Errorf("failed to read %s: %v", {"/x", path})));
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
}

TEST(ErrorsTest, Verbs) {
  // %d handles both a negative signed value and the largest unsigned 64-bit value without mixing
  // up their signedness.
  EXPECT_EQ(Sprintf("%d/%d", {-3, 18446744073709551615ull}), "-3/18446744073709551615");
  // %v on a Duration prints the same text as FormatDuration.
  EXPECT_EQ(Sprintf("in %v", {Duration(std::chrono::minutes(5))}), "in 5m0s");
  EXPECT_EQ(Sprintf("100%% %s", {"done"}), "100% done");
  // %q wraps the text in double quotes and escapes the embedded quote and backslash.
  EXPECT_EQ(Sprintf("%q", {"a\"b\\c"}), R"("a\"b\\c")");
  EXPECT_EQ(Errorf("plain").Message(), "plain");
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"caf\xc3\xa9 \xc2\xb5s \xe2\x82\xac", "\"caf\xc3\xa9 \xc2\xb5s \xe2\x82\xac\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace platform
