#include "secret_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace mirastel::desktop {
namespace {

// The soname every distribution ships libsecret 0.18 and later under.
constexpr const char* kSoname = "libsecret-1.so.0";

std::atomic<const SecretLibrary*> g_open{nullptr};

Result<SecretLibrary> open_secret() {
    // Never closed: the library stays for the rest of the process, as a linked one would.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return fail(std::string("could not load ") + kSoname + ": " + (reason ? reason : "unknown error"));
    }
    Result<void> missing;
    const auto symbol = [&]<typename F>(F& target, const char* name) {
        target = reinterpret_cast<F>(dlsym(handle, name));
        if (!target && missing) missing = fail(std::string(kSoname) + " has no " + name);
    };
    SecretLibrary library{};
    symbol(library.password_lookup, "secret_password_lookup");
    symbol(library.password_lookup_finish, "secret_password_lookup_finish");
    symbol(library.password_store, "secret_password_store");
    symbol(library.password_store_finish, "secret_password_store_finish");
    symbol(library.password_clear, "secret_password_clear");
    symbol(library.password_clear_finish, "secret_password_clear_finish");
    symbol(library.password_free, "secret_password_free");
    symbol(library.service_disconnect, "secret_service_disconnect");
    if (!missing) return std::unexpected(missing.error());
    return library;
}

}  // namespace

Result<const SecretLibrary*> secret_library() {
    static const Result<SecretLibrary> loaded = open_secret();
    if (!loaded) return std::unexpected(loaded.error());
    g_open = &*loaded;
    return &*loaded;
}

const SecretLibrary* secret_library_if_open() {
    return g_open;
}

}  // namespace mirastel::desktop
