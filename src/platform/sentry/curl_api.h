// libcurl, loaded when the first report is sent.
//
// Loading libcurl pulls in TLS libraries whose initialisers read their
// system configuration; a run that reports nothing must not pay for that,
// nor open anything beyond what it uses. So libcurl is opened with dlopen
// on first use rather than linked.
#pragma once

#include <curl/curl.h>

#include "platform/errors.h"

namespace platform::sentry {

struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  curl_version_info_data* (*version_info)(CURLversion);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded and globally initialised libcurl, or why it cannot be used
// ("libcurl.so.4 could not be loaded: ..."). Tried once per process; the
// outcome is kept to its end.
Result<const CurlApi*> LoadCurl();

}  // namespace platform::sentry
