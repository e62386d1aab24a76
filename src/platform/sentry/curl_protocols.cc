#include "platform/sentry/curl_protocols.h"

namespace platform::sentry {
namespace {

// Headers older than 7.85 lack the name; its number is fixed by the ABI,
// as newer headers confirm.
constexpr CURLoption kProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 318);
#if LIBCURL_VERSION_NUM >= 0x075500
static_assert(kProtocolsStr == CURLOPT_PROTOCOLS_STR);
#endif

}  // namespace

CURLcode RestrictToHttp(CurlSetopt setopt, CURL* handle, unsigned version_num) {
  if (version_num >= kProtocolsStrVersion) return setopt(handle, kProtocolsStr, "http,https");
  // The only option older libraries know; newer headers mark it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLoption bitmask = CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop
  return setopt(handle, bitmask, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
}

}  // namespace platform::sentry
