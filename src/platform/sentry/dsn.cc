/*
 * Parses a DSN into its parts, each check giving a fixed reason. Whole-text checks come first
 * (control bytes, the scheme's characters, percent escapes); then the authority is split into user
 * info and host/port, each part is checked, and the last path segment becomes the project.
 * EnvelopeUrl reassembles the stored parts into the upload address.
 */
#include "platform/sentry/dsn.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace platform::sentry {
namespace {

// The reasons name the fault only: the DSN itself may carry a secret.
Error Refuse(std::string_view what) { return Errorf("invalid DSN: %s", {what}); }

// A scheme starts with a letter; later characters may also be digits, '+', '-' or '.'.
bool IsSchemeChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every % starts an escape of two hexadecimal digits.
bool EscapesValid(std::string_view s) {
  // After an escape at i the search resumes at i+3, past its digits; e.g. in "a%2Fb%" the '%' at 5
  // has no two characters after it, so the result is false.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether decimal digits name a port from 1 to 65535 (leading zeros allowed).
bool PortInRange(std::string_view digits) {
  // Leading zeros go first, so "00080" is checked as "80" and an all-zero port becomes empty and
  // is refused; with at most five digits left, the int cannot overflow.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value <= 65535;
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host[:port]" and "[v6][:port]"; nullopt when a bracket is unclosed
// or followed by anything but a port.
std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    // The host keeps its brackets: "[::1]:9000" gives host "[::1]" and port "9000".
    return HostPort{hostport.substr(0, close + 1), after.empty() ? after : after.substr(1)};
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return HostPort{hostport, {}};
  return HostPort{hostport.substr(0, colon), hostport.substr(colon + 1)};
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path_prefix + "/api/" + project_id + "/envelope/";
}

Result<Dsn> ParseDsn(std::string_view text) {
  const bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte up to space (0x20), and DEL, counts here, so a DSN with spaces or line ends is
    // not a URL.
    return u <= 0x20 || u == 0x7f;
  });
  const size_t colon = text.find(':');
  if (has_control || colon == std::string_view::npos || colon == 0) return std::unexpected(Refuse("it is not a URL"));
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return std::unexpected(Refuse("it is not a URL"));
  }
  std::string_view rest = text.substr(colon + 1);
  // Query and fragment are cut off before the escapes are checked, so they are never validated.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!EscapesValid(rest)) return std::unexpected(Refuse("it is not a URL"));

  Dsn dsn;
  dsn.scheme.assign(text.substr(0, colon));
  std::ranges::transform(dsn.scheme, dsn.scheme.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view authority;
  std::string_view path = rest;
  // Without "//" there is no authority; the empty user info then leaves the public key empty, and
  // that is the refusal given.
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    authority = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The last '@' ends the user info, so an '@' inside it stays out of the host.
  const size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const auto split = SplitHostPort(hostport);
  if (!split) return std::unexpected(Refuse("it is not a URL"));

  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return std::unexpected(Refuse("the scheme is neither http nor https"));
  }
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // Only the part before the first ':' is kept, so an old-style secret is dropped.
    dsn.public_key.assign(userinfo.substr(0, userinfo.find(':')));
  }
  if (dsn.public_key.empty()) return std::unexpected(Refuse("there is no public key"));
  if (split->host.empty() || split->host == "[]") return std::unexpected(Refuse("there is no host"));
  if (!AllDigits(split->port)) return std::unexpected(Refuse("the port is not a number"));
  // A port no connection can use would lose every report without a word;
  // refused, the reports are written locally instead.
  if (!split->port.empty() && !PortInRange(split->port)) {
    return std::unexpected(Refuse("the port is not between 1 and 65535"));
  }
  dsn.host.assign(split->host);
  dsn.port.assign(split->port);

  // E.g. path "/sentry/42" gives prefix "/sentry" and project "42", and "/42" an empty prefix; a
  // path ending in '/', or no path at all, is refused.
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 == path.size()) {
    return std::unexpected(Refuse("the last path segment, the project, is empty"));
  }
  dsn.path_prefix.assign(path.substr(0, last));
  dsn.project_id.assign(path.substr(last + 1));
  return dsn;
}

}  // namespace platform::sentry
