// Delivery of events to the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/sentry/dsn.h"

namespace platform::sentry {

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one event before returning. A failure loses the event without
  // a word: the caller is never told.
  virtual void Send(const nlohmann::json& event) = 0;
};

struct HttpTransportOptions {
  // Limit of the whole request, connection included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Clock of the rate limits and the envelopes' sent_at.
  Clock now = SystemNow;
};

// Posts each event as an envelope to dsn.EnvelopeUrl() on the calling
// thread, one request per event, never retried. An event is dropped when
// the request fails or times out, the answer is an error, or an announced
// rate limit on errors lasts (then no request is made at all). libcurl is
// loaded and TLS set up only by the first request (see LoadCurl), so a
// process that sends nothing opens no connection and reads no TLS
// configuration; without libcurl every event is dropped. SIGPIPE is held
// off for the calling thread during a request.
std::unique_ptr<Transport> NewHttpTransport(const Dsn& dsn, HttpTransportOptions options = {});

// "Sentry sentry_version=7, sentry_client=<sdk>/<version>, sentry_key=<key>"
std::string AuthHeader(const Dsn& dsn);

}  // namespace platform::sentry
