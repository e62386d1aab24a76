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
};

class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
  void Send(const nlohmann::json& event) override { into_->events.push_back(event); }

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
