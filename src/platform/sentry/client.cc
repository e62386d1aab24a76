/*
 * Builds the reporting client from options or the environment, and keeps one process-wide instance
 * behind g_mu. A capture gathers stack, id, time, OS context and a copy of the scope's tags,
 * builds the event, and sends it only when there is a destination. The client's mu_ guards only
 * the scope. The free functions hold g_mu for their whole call, so Init and Close never replace
 * the client while a capture is sending.
 */
#include "platform/sentry/client.h"

#include <cstdlib>

namespace platform::sentry {

void Scope::SetTags(const Tags& tags) {
  for (const auto& [name, value] : tags) SetTag(name, value);
}

Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  std::string dsn_text = options.dsn;
  // Only an empty option falls back to the variable; a parse error from it is then prefixed so
  // that the source is named.
  const bool from_env = dsn_text.empty();
  if (from_env) {
    const char* env = std::getenv("SENTRY_DSN");
    dsn_text = env == nullptr ? "" : env;
  }
  std::unique_ptr<Transport> transport;
  // No DSN at all is not an error: the client is made without a transport and drops its events.
  if (!dsn_text.empty()) {
    Result<Dsn> dsn = ParseDsn(dsn_text);
    if (!dsn) {
      if (from_env) return std::unexpected(Errorf("SENTRY_DSN: %v", {dsn.error()}));
      return std::unexpected(dsn.error());
    }
    transport = options.new_transport ? options.new_transport(*dsn) : NewHttpTransport(*dsn);
  }
  return std::unique_ptr<Client>(new Client(options.attach_stacktrace, std::move(transport)));
}

void Client::ConfigureScope(const std::function<void(Scope&)>& configure) {
  std::lock_guard lock(mu_);
  configure(scope_);
}

// Kept out of line so that its return address lies in the caller's frame, where the captured stack
// starts.
[[gnu::noinline]] Status Client::CaptureError(const Error& err) {
  return CaptureErrorFrom(err, __builtin_return_address(0));
}

Status Client::CaptureErrorFrom(const Error& err, const void* return_address) {
  EventParts parts;
  if (attach_stacktrace_) parts.frames = CaptureStack(return_address);
  parts.event_id = NewEventId();
  parts.timestamp = SystemNow();
  parts.os = LocalOsContext();
  {
    std::lock_guard lock(mu_);
    parts.tags = scope_.GetTags();
  }
  const nlohmann::json event = BuildEvent(err, parts);
  if (!HasDestination()) return {};
  Status sent = transport_->Send(event);
  // Nothing clears the flag again, so from now on HasDestination is false and later captures skip
  // the transport.
  if (!sent) transport_failed_ = true;
  return sent;
}

bool Client::Flush(Duration) { return true; }

namespace {

std::mutex g_mu;
std::unique_ptr<Client> g_client;

}  // namespace

Status Init(ClientOptions options) {
  // The client is made before the lock is taken; a refusal still removes the previous client.
  Result<std::unique_ptr<Client>> client = Client::New(std::move(options));
  std::lock_guard lock(g_mu);
  if (!client) {
    g_client.reset();
    return std::unexpected(client.error());
  }
  g_client = std::move(*client);
  return {};
}

void ConfigureScope(const std::function<void(Scope&)>& configure) {
  std::lock_guard lock(g_mu);
  if (g_client) g_client->ConfigureScope(configure);
}

[[gnu::noinline]] Status CaptureError(const Error& err) {
  // Taken before locking, so the stack starts at this function's caller rather than inside the
  // client.
  const void* from = __builtin_return_address(0);
  std::lock_guard lock(g_mu);
  return g_client ? g_client->CaptureErrorFrom(err, from) : Status{};
}

bool Flush(Duration timeout) {
  std::lock_guard lock(g_mu);
  return g_client ? g_client->Flush(timeout) : false;
}

bool HasDestination() {
  std::lock_guard lock(g_mu);
  return g_client && g_client->HasDestination();
}

void Close() {
  std::lock_guard lock(g_mu);
  g_client.reset();
}

}  // namespace platform::sentry
