// Delivery of events to the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/sentry/dsn.h"

namespace platform::sentry {

struct CurlApi;

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one event before returning. A failed delivery loses the event
  // without a word. An error only when the transport cannot work at all,
  // now or later (libcurl missing): then no event of the process can be
  // delivered, and the caller had better keep them another way.
  virtual Status Send(const nlohmann::json& event) = 0;
};

struct HttpTransportOptions {
  // Limit of the whole request, connection included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Clock of the rate limits and the envelopes' sent_at.
  Clock now = SystemNow;
  // Gives libcurl; unset: LoadCurl (tests stand in a missing library).
  std::function<Result<const CurlApi*>()> load_curl = nullptr;
};

// Posts each event as an envelope to dsn.EnvelopeUrl() on the calling
// thread, one request per event, never retried. An event is dropped when
// the request fails or times out, the answer is an error, or an announced
// rate limit on errors lasts (then no request is made at all). libcurl is
// loaded and TLS set up only by the first request (see LoadCurl), so a
// process that sends nothing opens no connection and reads no TLS
// configuration; without libcurl, Send gives LoadCurl's error. SIGPIPE is
// held off for the calling thread during a request.
std::unique_ptr<Transport> NewHttpTransport(const Dsn& dsn, HttpTransportOptions options = {});

// "Sentry sentry_version=7, sentry_client=<sdk>/<version>, sentry_key=<key>"
std::string AuthHeader(const Dsn& dsn);

}  // namespace platform::sentry
