#include "watcher/sentry.h"

#include "platform/sentry/client.h"
#include "utils/sentrytags.h"
#include "utils/utils.h"
#include "watcher/handles.h"
#include "watcher/options.h"

namespace watcher {

std::function<std::unique_ptr<platform::sentry::Transport>(const platform::sentry::Dsn&)> newSentryTransport;

std::function<void(const platform::Error&)> reportError = reportToSentry;

platform::Error sentryInit() {
  platform::sentry::ClientOptions clientOptions;
  clientOptions.dsn = options.sentry_dsn;
  clientOptions.attach_stacktrace = true;
  clientOptions.new_transport = newSentryTransport;
  if (platform::Status ok = platform::sentry::Init(std::move(clientOptions)); !ok) {
    return platform::Errorf("failed to init sentry: %v", {ok.error()});
  }
  const utils::SentryTags tags = utils::GetSentryTags();
  platform::sentry::ConfigureScope([&](platform::sentry::Scope& scope) {
    scope.SetTag("os", utils::OsName() + " " + utils::OsVersion());
    scope.SetTags(tags);
  });
  return {};
}

[[gnu::noinline]] void reportToSentry(const platform::Error& err) { platform::sentry::CaptureError(err); }

void setVersionTag(const std::string& version) {
  platform::sentry::ConfigureScope([&](platform::sentry::Scope& scope) { scope.SetTag("quorvant_version", version); });
}

void flushSentry(platform::Duration timeout) { (void)platform::sentry::Flush(timeout); }

}  // namespace watcher
