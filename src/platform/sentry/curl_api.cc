/*
 * Opens libcurl at run time, binds the entry points the transport uses into one static table, and
 * runs the library's global initialisation. LoadCurl runs this once per process and hands every
 * caller the same result.
 */
#include "platform/sentry/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <string_view>

namespace platform::sentry {
namespace {

template <class Fn>
bool Bind(void* lib, const char* name, Fn& out) {
  // dlsym's untyped result is cast to the exact pointer type of the field it fills.
  out = reinterpret_cast<Fn>(dlsym(lib, name));
  return out != nullptr;
}

Error NotLoaded(std::string_view why) { return Errorf("libcurl.so.4 could not be loaded: %s", {why}); }

// dlerror's text of the last failure.
std::string DlError() {
  const char* text = dlerror();
  return text == nullptr ? "unknown error" : text;
}

Result<const CurlApi*> Load() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::unexpected(NotLoaded(DlError()));
  static CurlApi api;
  CURLcode (*global_init)(long) = nullptr;
  // The && chain stops at the first missing symbol, so dlerror below reports that one; the table
  // is then never returned.
  const bool bound = Bind(lib, "curl_global_init", global_init) && Bind(lib, "curl_easy_init", api.easy_init) &&
                     Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                     Bind(lib, "curl_easy_perform", api.easy_perform) &&
                     Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                     Bind(lib, "curl_version_info", api.version_info) &&
                     Bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                     Bind(lib, "curl_slist_append", api.slist_append) &&
                     Bind(lib, "curl_slist_free_all", api.slist_free_all);
  if (!bound) return std::unexpected(NotLoaded(DlError()));
  // The library stays loaded to the end of the process, as curl_global_init
  // has no safe undo while other code may still use TLS.
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(
        Errorf("libcurl.so.4 could not be loaded: curl_global_init failed with code %d", {static_cast<int>(rc)}));
  }
  return &api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static std::once_flag once;
  static Result<const CurlApi*> api = nullptr;
  // A failure is stored just like a success, so a process that once failed to load libcurl never
  // tries again.
  std::call_once(once, [] { api = Load(); });
  return api;
}

}  // namespace platform::sentry
