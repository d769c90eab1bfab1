/*
 * Opens the shared library, looks up its functions by name into one static table and starts
 * libcurl. Callers get a pointer to that table. The outcome of the first call is kept, a failure
 * too, so a library installed later is noticed only by a new process.
 */
#include "os/curl_library.h"

#include <dlfcn.h>

#include <type_traits>


namespace {

Result<const CurlLibrary*> load_curl() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* reason = dlerror();
    return fail(std::string("libcurl cannot be loaded (") + (reason ? reason : "unknown error") +
                "): install it (apt-get install libcurl4)");
  }
  bool complete = true;
  // complete can only turn from true to false, so one missing symbol is still known after all
  // later lookups.
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
    complete = complete && function;
  };
  // Static because the returned pointer must outlive this call.
  static CurlLibrary curl;
  find(curl.easy_init, "curl_easy_init");
  find(curl.easy_setopt, "curl_easy_setopt");
  find(curl.easy_perform, "curl_easy_perform");
  find(curl.easy_getinfo, "curl_easy_getinfo");
  find(curl.easy_cleanup, "curl_easy_cleanup");
  find(curl.easy_strerror, "curl_easy_strerror");
  find(curl.slist_append, "curl_slist_append");
  find(curl.slist_free_all, "curl_slist_free_all");
  find(curl.url, "curl_url");
  find(curl.url_set, "curl_url_set");
  find(curl.url_get, "curl_url_get");
  find(curl.url_cleanup, "curl_url_cleanup");
  find(curl.free, "curl_free");
  decltype(&curl_global_init) global_init = nullptr;
  find(global_init, "curl_global_init");
  // Must come before the call below: global_init is itself looked up and may be null.
  if (!complete) return fail("libcurl.so.4 is too old: install a newer libcurl4");
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not start (system TLS)");
  return &curl;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // Never destroyed: a thread may still ask while the process ends.
  static const auto* loaded = new Result<const CurlLibrary*>(load_curl());
  return *loaded;
}
