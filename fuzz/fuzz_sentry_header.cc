// The HTTP header callback of the report transport, driven through the
// transport itself over a stand-in libcurl.
//
// The first byte picks the answer's status; the rest is what the service
// sends as headers, one callback call a line, each line in a buffer of its
// own size. Invariants: the callback takes every byte it is given; the
// transport is limited exactly as a limiter that takes the Retry-After and
// X-Sentry-Rate-Limits values of the last answer (names in any letter case,
// values without the blanks and line ends around them, the last of each
// one) would be: no request during the limit, a request at its end and at
// every time outside it.
#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/sentry/curl_api.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/ratelimit.h"
#include "platform/sentry/transport.h"

namespace {

namespace sentry = platform::sentry;
using HeaderCallback = size_t (*)(char*, size_t, size_t, void*);

// What the stand-in libcurl answers, and what it saw.
struct Exchange {
  HeaderCallback on_header = nullptr;
  void* header_data = nullptr;
  std::vector<std::string> lines;  // the answer's header lines, fed once
  long status = 200;
  int performed = 0;
};
Exchange exchange;

int curl_handle;

CURL* EasyInit() { return reinterpret_cast<CURL*>(&curl_handle); }
void EasyCleanup(CURL*) {}

// libcurl's own signatures, whose last named parameter is an enum: clang
// warns about va_start after it, although an int-sized enum is not promoted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

CURLcode EasySetopt(CURL*, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  if (option == CURLOPT_HEADERFUNCTION) exchange.on_header = va_arg(args, HeaderCallback);
  if (option == CURLOPT_HEADERDATA) exchange.header_data = va_arg(args, void*);
  va_end(args);
  return CURLE_OK;
}

CURLcode EasyPerform(CURL*) {
  ++exchange.performed;
  FUZZ_CHECK(exchange.on_header != nullptr);
  for (const std::string& line : exchange.lines) {
    // A buffer of exactly the line's size: a read past it is a finding.
    const auto copy = std::make_unique<char[]>(line.size());
    std::memcpy(copy.get(), line.data(), line.size());
    FUZZ_CHECK(exchange.on_header(copy.get(), 1, line.size(), exchange.header_data) == line.size());
  }
  // Later requests get a plain answer with no header at all.
  exchange.lines.clear();
  return CURLE_OK;
}

CURLcode EasyGetinfo(CURL*, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  if (info == CURLINFO_RESPONSE_CODE) *va_arg(args, long*) = exchange.status;
  va_end(args);
  exchange.status = 200;
  return CURLE_OK;
}

#pragma GCC diagnostic pop

// A libcurl that knows CURLOPT_PROTOCOLS_STR.
curl_version_info_data* VersionInfo(CURLversion) {
  static curl_version_info_data info = [] {
    curl_version_info_data i{};
    i.version = "8.4.0";
    i.version_num = 0x080400;
    return i;
  }();
  return &info;
}

curl_slist* SlistAppend(curl_slist* list, const char*) {
  auto* node = new curl_slist{nullptr, nullptr};
  if (list == nullptr) return node;
  curl_slist* last = list;
  while (last->next != nullptr) last = last->next;
  last->next = node;
  return list;
}

void SlistFreeAll(curl_slist* list) {
  while (list != nullptr) {
    curl_slist* next = list->next;
    delete list;
    list = next;
  }
}

const sentry::CurlApi kStandIn = {EasyInit,    EasySetopt,  EasyPerform, EasyGetinfo,
                                  VersionInfo, EasyCleanup, SlistAppend, SlistFreeAll};

bool IsName(std::string_view name, std::string_view want) {
  return name.size() == want.size() && strncasecmp(name.data(), want.data(), name.size()) == 0;
}

// A header's value: after the colon, without the spaces, tabs, carriage
// returns and line feeds around it.
std::string ValueOf(std::string_view line) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::string_view value = line.substr(line.find(':') + 1);
  while (!value.empty() && kBlank.contains(value.front())) value.remove_prefix(1);
  while (!value.empty() && kBlank.contains(value.back())) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 429, 500, 503, 201, 413, 100, 0};
  exchange = Exchange{};
  exchange.status = kStatuses[data[0] & 7];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t from = 0; from < rest.size();) {
    const size_t nl = rest.find('\n', from);
    const size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
    exchange.lines.emplace_back(rest.substr(from, end - from));
    from = end;
  }

  // The yardstick: the last answer's values, the last of each name.
  std::vector<std::string_view> answer;
  for (const std::string& line : exchange.lines) {
    if (line.starts_with("HTTP/")) answer.clear();
    answer.push_back(line);
  }
  std::optional<std::string> retry_after, rate_limits;
  for (auto it = answer.rbegin(); it != answer.rend(); ++it) {
    const std::string_view name = it->substr(0, it->find(':'));
    if (name.size() == it->size()) continue;
    if (!retry_after && IsName(name, "Retry-After")) retry_after.emplace(ValueOf(*it));
    if (!rate_limits && IsName(name, "X-Sentry-Rate-Limits")) rate_limits.emplace(ValueOf(*it));
  }
  const platform::Time t0{std::chrono::seconds(1710240000)};
  sentry::RateLimiter expected;
  expected.Update(exchange.status, retry_after, rate_limits, t0);

  platform::Time now = t0;
  sentry::HttpTransportOptions options;
  options.now = [&now] { return now; };
  options.load_curl = []() -> platform::Result<const sentry::CurlApi*> { return &kStandIn; };
  static const sentry::Dsn dsn = *sentry::ParseDsn("https://key@errors.example/42");
  const auto transport = sentry::NewHttpTransport(dsn, options);
  static const nlohmann::json event = {{"event_id", "0123456789abcdef0123456789abcdef"}, {"level", "error"}};
  FUZZ_CHECK(transport->Send(event).has_value());
  FUZZ_CHECK(exchange.performed == 1);

  // Times around the ends of whatever limit the values could have set.
  std::vector<platform::Time> probes = {t0, t0 + std::chrono::seconds(1), t0 + sentry::kDefaultRetryAfter,
                                        platform::Time::max()};
  std::vector<platform::Duration> waits = {sentry::kDefaultRetryAfter};
  if (retry_after) waits.push_back(sentry::ParseRetryAfter(*retry_after, t0));
  if (rate_limits) {
    if (const auto limits = sentry::ParseRateLimitsForErrors(*rate_limits)) waits.push_back(*limits);
  }
  for (const platform::Duration wait : waits) {
    if (wait >= platform::Time::max() - t0) continue;
    probes.push_back(t0 + wait);
    if (wait > platform::Duration::zero()) probes.push_back(t0 + wait - platform::Duration(1));
  }
  for (const platform::Time at : probes) {
    now = at;
    const int before = exchange.performed;
    FUZZ_CHECK(transport->Send(event).has_value());
    FUZZ_CHECK(exchange.performed == before + (expected.IsLimited(at) ? 0 : 1));
  }
  return 0;
}
