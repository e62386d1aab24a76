// The error-reporting client: a scope of tags, capture of errors as events,
// and one process-wide instance.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/event.h"
#include "platform/sentry/transport.h"

namespace platform::sentry {

// The tags that every later event carries. Guarded by its client.
class Scope {
 public:
  // Sets one tag; a later setting of a name replaces the earlier value.
  void SetTag(const std::string& name, const std::string& value) { tags_[name] = value; }
  // Sets each entry in turn.
  void SetTags(const Tags& tags);
  const Tags& GetTags() const { return tags_; }

 private:
  Tags tags_;
};

struct ClientOptions {
  // Where events go. Empty: the one in the environment variable
  // "SENTRY_DSN"; empty too: events are built and dropped.
  std::string dsn;
  // Whether events carry the call stack of their capture.
  bool attach_stacktrace = true;
  // Makes the transport for a destination; unset: NewHttpTransport with
  // its 30-second time-out.
  std::function<std::unique_ptr<Transport>(const Dsn&)> new_transport;
};

class Client {
 public:
  // Refuses a malformed DSN (see ParseDsn); the reason names the source
  // when the DSN came from "SENTRY_DSN" and never repeats the DSN.
  static Result<std::unique_ptr<Client>> New(ClientOptions options);

  // Runs `configure` on the scope at once.
  void ConfigureScope(const std::function<void(Scope&)>& configure);
  // Captures `err` as one event on the current scope and hands it to the
  // transport, which delivers it before this returns. The transport's error
  // when it cannot work at all: the event is lost, and from then on the
  // client has no destination.
  Status CaptureError(const Error& err);
  // Like CaptureError, with the stack starting at the frame that
  // `return_address` returns into.
  Status CaptureErrorFrom(const Error& err, const void* return_address);
  // Delivers what is still held, waiting at most `timeout`. The transport
  // is synchronous, so nothing is ever held: true at once.
  bool Flush(Duration timeout);
  // False when events are dropped for want of a DSN or of a transport that
  // can work.
  bool HasDestination() const { return transport_ != nullptr && !transport_failed_; }

 private:
  Client(bool attach_stacktrace, std::unique_ptr<Transport> transport)
      : attach_stacktrace_(attach_stacktrace), transport_(std::move(transport)) {}

  const bool attach_stacktrace_;
  const std::unique_ptr<Transport> transport_;
  std::atomic<bool> transport_failed_ = false;
  std::mutex mu_;
  Scope scope_;
};

// The process-wide client. Init replaces it; on a refusal there is none,
// and then ConfigureScope, CaptureError and Flush do nothing (as before the
// first Init). The refusal is returned unchanged.
Status Init(ClientOptions options);
void ConfigureScope(const std::function<void(Scope&)>& configure);
Status CaptureError(const Error& err);
bool Flush(Duration timeout);
// True when there is a client and it has somewhere to send events.
bool HasDestination();
// Removes the process-wide client (tests).
void Close();

}  // namespace platform::sentry
