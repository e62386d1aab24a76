#include "watcher/sentry.h"

#include "platform/log.h"
#include "platform/sentry/client.h"
#include "platform/text.h"
#include "utils/sentrytags.h"
#include "utils/utils.h"
#include "watcher/handles.h"
#include "watcher/options.h"

namespace watcher {

std::function<std::unique_ptr<platform::sentry::Transport>(const platform::sentry::Dsn&)> newSentryTransport;

namespace {

// The report as the logger would write it, a closing line feed included:
// every line feed of a report is part of its text.
std::string LocalReportLine(const platform::Error& err) {
  return platform::OneLine(err.Message(), platform::kMaxLogMessage);
}

// Through the logger with -logging, else to standard error in its format.
void WriteLocally(const std::string& line) {
  if (options.logging) {
    platform::Logf("%s", {line});
  } else {
    platform::LogToStderr(line);
  }
}

}  // namespace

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

[[gnu::noinline]] void reportToSentry(const platform::Error& err) {
  if (platform::sentry::HasDestination()) {
    const platform::Status sent = platform::sentry::CaptureError(err);
    if (sent) return;
    // The transport cannot work at all (libcurl missing): said once, since
    // the client has no destination from now on, and this report and every
    // later one are written locally.
    WriteLocally(LocalReportLine(sent.error()));
  }
  // With nowhere to send it (no data source name, or a refused one), the
  // report would vanish without a trace: the operator finds it in the log,
  // or on standard error when nothing is logged.
  WriteLocally(LocalReportLine(err));
}

void setVersionTag(const std::string& version) {
  platform::sentry::ConfigureScope([&](platform::sentry::Scope& scope) { scope.SetTag("quorvant_version", version); });
}

void flushSentry(platform::Duration timeout) { (void)platform::sentry::Flush(timeout); }

}  // namespace watcher
