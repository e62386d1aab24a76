/*
 * Sends each event as one HTTP POST through a libcurl function table loaded at send time, and lets
 * the answer's status and rate-limit headers steer later sends. Send asks the RateLimiter first
 * and makes no request while a limit lasts. Otherwise Post builds a handle restricted to HTTP and
 * runs it under a SigpipeGuard, while OnHeader collects the headers into an Answer. The Answer
 * then goes to the limiter, whose state belongs to this transport object alone.
 */
#include "platform/sentry/transport.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/sentry/curl_api.h"
#include "platform/sentry/curl_protocols.h"
#include "platform/sentry/event.h"
#include "platform/sentry/ratelimit.h"

namespace platform::sentry {
namespace {

// Holds SIGPIPE off the calling thread while a request runs (the TLS layer
// may write to a socket that the peer closed) and swallows one raised
// meanwhile, leaving the signal mask as it was.
class SigpipeGuard {
 public:
  // Notes whether SIGPIPE was already pending before the block, so that the destructor consumes
  // only one that the request itself raised.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      // A zero timeout makes sigtimedwait take the pending signal without waiting; it is retried
      // only when interrupted.
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    // The mask is restored after the signal is consumed; in the other order, the SIGPIPE would be
    // delivered as soon as it was unblocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// Filled by OnHeader while the request runs; status is read afterwards from the handle.
struct Answer {
  long status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limits;
};

// Returning the full count tells libcurl that the whole body chunk was taken; a smaller count
// would abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a fresh Answer, so only the headers of the last answer read are kept.
  if (line.starts_with("HTTP/")) *answer = Answer{};  // a new answer starts
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    // Blanks and line ends at either end, in any order, are none of the
    // value: a value of them alone is empty, as if the header were absent.
    constexpr std::string_view kAround = " \t\r\n";
    // For example, "Retry-After:  120\r\n" gives "120", and "Retry-After: \r\n" gives an empty
    // value.
    std::string_view value = line.substr(colon + 1);
    const size_t b = value.find_first_not_of(kAround);
    value = b == std::string_view::npos ? std::string_view()
                                        : value.substr(b, value.find_last_not_of(kAround) - b + 1);
    // The name must match in full, ignoring case, so "Retry-After-Foo" fails the length check.
    auto is = [&](const char* want) {
      return name.size() == std::strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
    };
    if (is("Retry-After")) answer->retry_after = std::string(value);
    if (is("X-Sentry-Rate-Limits")) answer->rate_limits = std::string(value);
  }
  return size * n;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(const Dsn& dsn, HttpTransportOptions options)
      : url_(dsn.EnvelopeUrl()), auth_(AuthHeader(dsn)), options_(std::move(options)) {}

  Status Send(const nlohmann::json& event) override {
    // libcurl is loaded on every Send, and this is the only path that returns an error.
    const Result<const CurlApi*> api = options_.load_curl ? options_.load_curl() : LoadCurl();
    if (!api) return std::unexpected(api.error());
    const Time start = options_.now();
    // While limited, the event is dropped with success and no request is made.
    if (limiter_.IsLimited(start)) return {};
    const std::optional<Answer> answer = Post(**api, BuildEnvelope(event, start));
    // Limits change only when an answer came; a failed request leaves them as they were. The clock
    // is read again after the request, so a Retry-After counts from when the answer arrived.
    if (answer) limiter_.Update(answer->status, answer->retry_after, answer->rate_limits, options_.now());
    return {};
  }

 private:
  // The answer, or nullopt when no answer came.
  std::optional<Answer> Post(const CurlApi& loaded, const std::string& body) const {
    const CurlApi* api = &loaded;
    // The handle is cleaned up on every return path.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easy_init(), api->easy_cleanup);
    if (!curl) return std::nullopt;
    curl_slist* headers = nullptr;
    // An "Expect:" header with no value removes libcurl's own Expect header. If an append fails,
    // the list built so far is used without the remaining headers.
    for (const std::string& h : {std::string("Content-Type: application/x-sentry-envelope"),
                                 "X-Sentry-Auth: " + auth_, std::string("Expect:")}) {
      curl_slist* grown = api->slist_append(headers, h.c_str());
      if (grown == nullptr) break;
      headers = grown;
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, api->slist_free_all);
    const std::string agent = SdkName() + "/" + SdkVersion();
    Answer answer;
    CURL* h = curl.get();
    api->easy_setopt(h, CURLOPT_URL, url_.c_str());
    // Unrestricted, a data source name could make libcurl read files or
    // reach other services: such a handle does not send.
    const curl_version_info_data* version = api->version_info(CURLVERSION_NOW);
    if (version == nullptr || RestrictToHttp(api->easy_setopt, h, version->version_num) != CURLE_OK) {
      return std::nullopt;
    }
    api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; body stays alive through easy_perform because it is the
    // caller's argument.
    api->easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    api->easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    api->easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    api->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    api->easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    CURLcode rc;
    {
      SigpipeGuard guard;
      rc = api->easy_perform(h);
    }
    // A transport failure or timeout yields no Answer, so the limiter is not updated.
    if (rc != CURLE_OK) return std::nullopt;
    // The code of the last answer read, matching the headers OnHeader kept.
    api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

  const std::string url_;
  const std::string auth_;
  const HttpTransportOptions options_;
  RateLimiter limiter_;
};

}  // namespace

std::string AuthHeader(const Dsn& dsn) {
  return "Sentry sentry_version=7, sentry_client=" + SdkName() + "/" + SdkVersion() + ", sentry_key=" +
         dsn.public_key;
}

std::unique_ptr<Transport> NewHttpTransport(const Dsn& dsn, HttpTransportOptions options) {
  return std::make_unique<HttpTransport>(dsn, std::move(options));
}

}  // namespace platform::sentry
