#include "platform/sentry/curl_protocols.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <optional>
#include <string>
#include <variant>

namespace platform::sentry {
namespace {

// What the last call of FakeSetopt received, and what it answers.
struct SetoptCall {
  CURL* handle = nullptr;
  CURLoption option{};
  std::variant<std::monostate, long, std::string> value;
};
std::optional<SetoptCall> last_call;
CURLcode answer = CURLE_OK;

// Reads the argument as libcurl does: by the type the option's number says.
CURLcode FakeSetopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  SetoptCall call{handle, option, {}};
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    call.value = va_arg(args, long);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    call.value = std::string(va_arg(args, const char*));
  }
  va_end(args);
  last_call = call;
  return answer;
}

class RestrictToHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    last_call.reset();
    answer = CURLE_OK;
  }
  CURL* const handle = reinterpret_cast<CURL*>(&answer);
};

TEST_F(RestrictToHttpTest, EachLibcurlGetsTheOptionItKnows) {
  const long bitmask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  struct Case {
    const char* library;
    unsigned version_num;
    int option;  // the option's number
    std::variant<std::monostate, long, std::string> value;
  };
  const Case cases[] = {
      {"7.61.1 (EL8)", 0x073d01, 181, bitmask},
      {"7.76.1 (EL9)", 0x074c01, 181, bitmask},
      {"7.81.0 (Ubuntu 22.04)", 0x075100, 181, bitmask},
      {"7.84.0, the last without the string option", 0x075400, 181, bitmask},
      {"7.85.0, the first with it", 0x075500, 10318, std::string("http,https")},
      {"7.88.1 (Debian 12)", 0x075801, 10318, std::string("http,https")},
      {"8.5.0 (Ubuntu 24.04)", 0x080500, 10318, std::string("http,https")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    last_call.reset();
    EXPECT_EQ(RestrictToHttp(FakeSetopt, handle, c.version_num), CURLE_OK);
    ASSERT_TRUE(last_call.has_value());
    EXPECT_EQ(last_call->handle, handle);
    EXPECT_EQ(static_cast<int>(last_call->option), c.option);
    EXPECT_EQ(last_call->value, c.value);
  }
}

TEST_F(RestrictToHttpTest, TheLibrarysRefusalIsGivenBack) {
  for (const CURLcode refusal : {CURLE_UNKNOWN_OPTION, CURLE_BAD_FUNCTION_ARGUMENT, CURLE_OUT_OF_MEMORY}) {
    for (const unsigned version_num : {0x073d01u, 0x075801u}) {
      SCOPED_TRACE(testing::Message() << "code " << refusal << ", version " << std::hex << version_num);
      answer = refusal;
      EXPECT_EQ(RestrictToHttp(FakeSetopt, handle, version_num), refusal);
    }
  }
}

}  // namespace
}  // namespace platform::sentry
