/*
 * Loads libcurl at run time and hands out a table of its functions. The first request for the
 * table opens the library, looks up the functions and runs libcurl's global initialisation, so
 * nobody gets the table before it can be used.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace mirastel::updater {
namespace {

// The soname every distribution ships libcurl 7 and 8 under.
constexpr const char* kSoname = "libcurl.so.4";

Result<CurlLibrary> open_curl() {
    // Never closed: the library stays for the rest of the process, as a linked one would.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return fail(std::string("could not load ") + kSoname + ": " + (reason ? reason : "unknown error"));
    }
    // Keeps the first missing name only: later lookups still run, but do not overwrite the
    // message.
    Result<void> missing;
    const auto symbol = [&]<typename F>(F& target, const char* name) {
        target = reinterpret_cast<F>(dlsym(handle, name));
        if (!target && missing) missing = fail(std::string(kSoname) + " has no " + name);
    };
    CurlLibrary library{};
    symbol(library.easy_init, "curl_easy_init");
    symbol(library.easy_setopt, "curl_easy_setopt");
    symbol(library.easy_perform, "curl_easy_perform");
    symbol(library.easy_getinfo, "curl_easy_getinfo");
    symbol(library.easy_cleanup, "curl_easy_cleanup");
    symbol(library.easy_strerror, "curl_easy_strerror");
    symbol(library.slist_append, "curl_slist_append");
    symbol(library.slist_free_all, "curl_slist_free_all");
    decltype(&::curl_global_init) global_init = nullptr;
    symbol(global_init, "curl_global_init");
    // This must come before the call below, since `global_init` or `easy_strerror` could still be
    // null.
    if (!missing) return std::unexpected(missing.error());
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return fail(std::string("could not initialise ") + kSoname + ": " + library.easy_strerror(code));
    return library;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
    // The language runs this initialiser once, even with several threads arriving together. A
    // failure is kept as well, so loading is not tried again.
    static const Result<CurlLibrary> loaded = open_curl();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace mirastel::updater
