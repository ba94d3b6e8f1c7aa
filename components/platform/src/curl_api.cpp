/*
 * Opens libcurl at run time with dlopen, resolves each needed function into a CurlApi table and
 * runs the global initialisation. All of this happens once per process through a function-local
 * static. curl_api then hands out either the table or the reason loading failed, and the same
 * outcome is returned on every later call.
 */
#include "curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace platform::http::detail {
namespace {

template <class F>
bool bind(void* lib, const char* name, F& out) {
  // dlsym yields an object pointer; it is cast to the function pointer type of the target field.
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

struct Loaded {
  CurlApi api{};
  std::string error;
  bool ok = false;
};

Loaded load() {
  Loaded result;
  // RTLD_NOW resolves symbols at load time, so unresolved dependencies fail here rather than at a
  // later call. RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    result.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return result;
  }
  CurlApi& a = result.api;
  // The && chain stops at the first name that is not found.
  bool ok = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
            bind(lib, "curl_easy_setopt", a.easy_setopt) && bind(lib, "curl_easy_perform", a.easy_perform) &&
            bind(lib, "curl_easy_getinfo", a.easy_getinfo) && bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
            bind(lib, "curl_easy_strerror", a.easy_strerror) &&
            bind(lib, "curl_slist_append", a.slist_append) && bind(lib, "curl_slist_free_all", a.slist_free_all) &&
            bind(lib, "curl_easy_pause", a.easy_pause) && bind(lib, "curl_multi_init", a.multi_init) &&
            bind(lib, "curl_multi_cleanup", a.multi_cleanup) && bind(lib, "curl_multi_setopt", a.multi_setopt) &&
            bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
            bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
            bind(lib, "curl_multi_socket_action", a.multi_socket_action) &&
            bind(lib, "curl_multi_info_read", a.multi_info_read);
  if (!ok) {
    result.error = "libcurl lacks an expected function";
    return result;
  }
  // Global initialisation runs once, at load, before any handle is created.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    result.error = "libcurl failed to initialise";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

const CurlApi* curl_api(std::string* error) {
  // A failed load is cached as well, so a later call never retries it.
  static const Loaded loaded = load();  // thread-safe, once
  if (!loaded.ok) {
    // error may be null when the caller does not want the reason.
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace platform::http::detail
