// libcurl, loaded on its first use (libcurl.so.4) rather than with the
// program: most modes make no outgoing request, and libcurl brings some two
// dozen libraries (TLS stacks, Kerberos, LDAP) whose loading and set-up would
// double the start-up time of every command. Any thread; loaded once, kept
// for the life of the process, with curl_global_init done.
#pragma once
#include <curl/curl.h>

#include "base/result.h"

// The functions the program uses, under their names without "curl_".
struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

// Errors name the library and the package that holds it.
Result<const CurlLibrary*> curl_library();
