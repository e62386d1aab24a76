// Restricting a libcurl handle to HTTP and HTTPS, whichever libcurl is loaded.
//
// The option that does it changed in libcurl 7.85 (CURLOPT_PROTOCOLS_STR);
// older libraries, as EL8's 7.61, EL9's 7.76 and Ubuntu 22.04's 7.81, know
// only CURLOPT_PROTOCOLS. Which one the loaded library knows is a run-time
// question: the headers of the build host say nothing about it.
#pragma once

#include <curl/curl.h>

namespace platform::sentry {

// curl_version_info's version_num of the first libcurl with CURLOPT_PROTOCOLS_STR.
inline constexpr unsigned kProtocolsStrVersion = 0x075500;

using CurlSetopt = CURLcode (*)(CURL*, CURLoption, ...);

// Restricts `handle` to HTTP and HTTPS through `setopt`, with the option
// that a libcurl of `version_num` knows. Gives setopt's result: anything
// but CURLE_OK means the handle is not restricted and must not be used.
CURLcode RestrictToHttp(CurlSetopt setopt, CURL* handle, unsigned version_num);

}  // namespace platform::sentry
