#pragma once
// libcurl is opened on first use instead of being linked: its dependency
// chain (GnuTLS, Kerberos, LDAP, p11-kit) costs several milliseconds at every
// process start, and most runs of the command-line client (help, parse
// errors, local commands) never make a request.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

namespace platform::http::detail {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library (loaded and globally initialised once), or nullptr
// with the reason in `error`.
const CurlApi* curl_api(std::string* error);

}  // namespace platform::http::detail
