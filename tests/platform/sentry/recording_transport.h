// A transport that keeps every event it is given, for tests.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sentry/transport.h"

namespace platform::sentry {

struct Recorded {
  std::vector<Dsn> destinations;      // one per transport made
  std::vector<nlohmann::json> events; // every event sent, in order
  Error broken;                       // when set, every Send gives it and records nothing
  int sends = 0;                      // Send calls, recorded or not
};

class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
  Status Send(const nlohmann::json& event) override {
    ++into_->sends;
    if (into_->broken) return std::unexpected(into_->broken);
    into_->events.push_back(event);
    return {};
  }

 private:
  std::shared_ptr<Recorded> into_;
};

// A transport factory for ClientOptions::new_transport that records into `into`.
inline auto RecordInto(std::shared_ptr<Recorded> into) {
  return [into](const Dsn& dsn) -> std::unique_ptr<Transport> {
    into->destinations.push_back(dsn);
    return std::make_unique<RecordingTransport>(into);
  };
}

}  // namespace platform::sentry
