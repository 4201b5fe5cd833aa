#include "keyring_library.hpp"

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
    symbol(library.attributes_build, "secret_attributes_build");
    symbol(library.error_get_quark, "secret_error_get_quark");
    symbol(library.item_get_locked, "secret_item_get_locked");
    symbol(library.item_get_secret, "secret_item_get_secret");
    symbol(library.value_get_text, "secret_value_get_text");
    symbol(library.value_unref, "secret_value_unref");
    symbol(library.password_storev, "secret_password_storev");
    symbol(library.password_store_finish, "secret_password_store_finish");
    symbol(library.service_search, "secret_service_search");
    symbol(library.service_search_finish, "secret_service_search_finish");
    symbol(library.service_clear, "secret_service_clear");
    symbol(library.service_clear_finish, "secret_service_clear_finish");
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
