#pragma once
// libcurl is opened on first use instead of being linked: its dependency
// chain (GnuTLS, Kerberos, LDAP, p11-kit) costs several milliseconds at every
// process start, and most runs of the command-line client (help, parse
// errors, local commands) and most sessions of the tool server never make a
// request. Both HTTP clients (blocking and asynchronous) call it through
// this table.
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
  CURLcode (*easy_pause)(CURL*, int);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
};

// The loaded library (loaded and globally initialised once), or nullptr
// with the reason in `error`.
const CurlApi* curl_api(std::string* error);

}  // namespace platform::http::detail
