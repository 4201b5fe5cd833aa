#pragma once
// libcurl, opened on the first request instead of by the dynamic linker at start-up. Linked
// directly, it and the TLS, LDAP, SASL, SSH and RTMP libraries it needs added about 15 ms to
// every start, though a run asks nothing of the network before its page is on screen.

#include <curl/curl.h>

#include "support/error.hpp"

namespace mirastel::updater {

// The calls of libcurl's API that the HTTP client makes.
struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, opened and globally initialised on the first call (from any thread); later calls
// return the same table, or the same error naming what could not be loaded.
Result<const CurlLibrary*> curl_library();

}  // namespace mirastel::updater
