// The data-source-name parser and the rate-limit headers.
//
// An input whose first byte is even is a DSN; otherwise the rest holds a
// Retry-After value and an X-Sentry-Rate-Limits value, split at the first
// newline. Invariants: an accepted DSN yields a store URL built from its own
// parts, each taken from the text, and the refusal never repeats the text; a
// limit is never negative, and a limiter that takes it stays limited for
// exactly that long.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/ratelimit.h"
#include "platform/text.h"

namespace {

namespace sentry = platform::sentry;

void CheckDsn(std::string_view text) {
  const auto dsn = sentry::ParseDsn(text);
  if (!dsn) {
    // A fixed reason: the text may carry a secret.
    static const std::set<std::string> kReasons = {
        "invalid DSN: it is not a URL", "invalid DSN: the scheme is neither http nor https",
        "invalid DSN: there is no public key", "invalid DSN: there is no host",
        "invalid DSN: the port is not a number", "invalid DSN: the port is not between 1 and 65535",
        "invalid DSN: the last path segment, the project, is empty"};
    FUZZ_CHECK(kReasons.contains(dsn.error().Message()));
    return;
  }
  FUZZ_CHECK(dsn->scheme == "http" || dsn->scheme == "https");
  FUZZ_CHECK(platform::ToLowerAscii(text.substr(0, dsn->scheme.size())) == dsn->scheme);
  FUZZ_CHECK(text[dsn->scheme.size()] == ':');
  FUZZ_CHECK(!dsn->public_key.empty() && text.find("//" + dsn->public_key) != std::string_view::npos);
  FUZZ_CHECK(!dsn->host.empty() && text.find(dsn->host) != std::string_view::npos);
  for (const char c : dsn->port) FUZZ_CHECK(c >= '0' && c <= '9');
  if (!dsn->port.empty()) {
    const unsigned long port = std::strtoul(dsn->port.c_str(), nullptr, 10);
    FUZZ_CHECK(port >= 1 && port <= 65535);
  }
  FUZZ_CHECK(!dsn->project_id.empty());
  FUZZ_CHECK(text.find(dsn->path_prefix + "/" + dsn->project_id) != std::string_view::npos);
  const std::string_view rest = text.substr(dsn->scheme.size() + 1);
  FUZZ_CHECK(rest.find("@" + dsn->host) != std::string_view::npos);
  const std::string url = dsn->EnvelopeUrl();
  const std::string origin = dsn->scheme + "://" + dsn->host + (dsn->port.empty() ? "" : ":" + dsn->port);
  FUZZ_CHECK(url == origin + dsn->path_prefix + "/api/" + dsn->project_id + "/envelope/");
  for (const char c : url) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
}

void CheckLimits(std::string_view rest) {
  const size_t nl = rest.find('\n');
  const std::string retry_after(rest.substr(0, nl));
  const std::optional<std::string> rate_limits =
      nl == std::string_view::npos ? std::nullopt : std::optional<std::string>(rest.substr(nl + 1));
  const platform::Time now{std::chrono::seconds(1710240000)};

  const platform::Duration retry = sentry::ParseRetryAfter(retry_after, now);
  FUZZ_CHECK(retry >= platform::Duration::zero());
  std::optional<platform::Duration> limits;
  if (rate_limits) {
    limits = sentry::ParseRateLimitsForErrors(*rate_limits);
    if (limits) FUZZ_CHECK(*limits >= platform::Duration::zero());
  }

  sentry::RateLimiter limiter;
  limiter.Update(429, retry_after, rate_limits, now);
  const bool by_header = rate_limits && rate_limits->find_first_not_of(" \t") != std::string::npos;
  const std::optional<platform::Duration> wait = by_header ? limits : std::optional(retry);
  if (!wait || *wait == platform::Duration::zero()) {
    FUZZ_CHECK(!limiter.IsLimited(now));
    return;
  }
  FUZZ_CHECK(limiter.IsLimited(now));
  if (*wait > platform::Time::max() - now) return;
  FUZZ_CHECK(limiter.IsLimited(now + *wait - platform::Duration(1)));
  FUZZ_CHECK(!limiter.IsLimited(now + *wait));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::SplitOnFirstByte(data, size, CheckDsn, CheckLimits);
}
