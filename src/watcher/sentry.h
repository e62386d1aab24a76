// Error reporting of the run: the set-up of the process-wide client with
// its tags, the reports, the version tag and the final flush.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/transport.h"

namespace watcher {

// Sets up the client from options.sentry_dsn (empty: "SENTRY_DSN"; neither:
// reports are dropped), then sets the tag "os" to OsName(), a space and
// OsVersion(), and then every tag of the tag file (GetSentryTags), which may
// replace "os". A refused DSN gives "failed to init sentry: %v" with the
// reason, which never repeats the DSN; then no tag file is read, no tag is
// set and there is no client. The absent error otherwise.
platform::Error sentryInit();

// Sends `err` as one event before returning; nothing is logged or returned,
// and a failed delivery is lost silently. The default of reportError.
// Without a destination (no data source name, or a refused one) the report
// is written once instead, as one line (control characters escaped, cut at
// 4 KiB: see OneLine): through the logger with -logging, else to standard
// error in the logger's format. So is every report from the first one whose transport
// cannot work at all (libcurl missing), after one line saying why.
void reportToSentry(const platform::Error& err);

// Sets the tag "quorvant_version", replacing a tag-file entry of that name,
// for every later report.
void setVersionTag(const std::string& version);

// Delivers whatever the client still holds, waiting at most `timeout`; the
// transport is synchronous, so it returns at once.
void flushSentry(platform::Duration timeout);

// Makes the transport for a DSN; tests replace it. Unset (the default):
// the HTTP transport with its 30-second time-out.
extern std::function<std::unique_ptr<platform::sentry::Transport>(const platform::sentry::Dsn&)>
    newSentryTransport;

}  // namespace watcher
