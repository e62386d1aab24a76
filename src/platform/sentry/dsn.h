// The data source name of the error-reporting service: where events go and
// with which public key.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform::sentry {

struct Dsn {
  std::string scheme;      // "http" or "https", lower case
  std::string public_key;  // the user part before any ':secret', as written
  std::string host;        // as written, with brackets for IPv6
  std::string port;        // digits, or empty for the scheme's default
  std::string path_prefix; // the path before the project segment, no trailing slash
  std::string project_id;  // the last path segment

  // {scheme}://{host}[:{port}]{prefix}/api/{project}/envelope/
  std::string EnvelopeUrl() const;
};

// Parses a non-empty DSN. Query and fragment are ignored. Refuses a text
// that is not a URL, a scheme other than http/https, a missing public key,
// a missing host, a port that is not a number or not from 1 to 65535, and
// an empty last path segment. The reason never repeats any part of the text, since an old-style
// DSN carries a secret and the reason is logged.
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace platform::sentry
