#pragma once
// libsecret, opened from the system when the keyring is first asked, not linked. The program then
// needs no copy of its own (the AppImage carries none), and a system without it simply has no
// keyring: the calls are rejected and the page keeps the token itself.

#include <libsecret/secret.h>

#include "support/error.hpp"

namespace mirastel::desktop {

// The calls of libsecret's API that the keyring makes.
struct SecretLibrary {
    decltype(&::secret_attributes_build) attributes_build;
    decltype(&::secret_error_get_quark) error_get_quark;
    decltype(&::secret_item_get_locked) item_get_locked;
    decltype(&::secret_item_get_secret) item_get_secret;
    decltype(&::secret_value_get_text) value_get_text;
    decltype(&::secret_value_unref) value_unref;
    decltype(&::secret_password_storev) password_storev;
    decltype(&::secret_password_store_finish) password_store_finish;
    decltype(&::secret_service_search) service_search;
    decltype(&::secret_service_search_finish) service_search_finish;
    decltype(&::secret_service_clear) service_clear;
    decltype(&::secret_service_clear_finish) service_clear_finish;
    decltype(&::secret_service_disconnect) service_disconnect;
};

// The library, opened on the first call (from any thread); later calls return the same table, or
// the same error naming what could not be loaded.
Result<const SecretLibrary*> secret_library();

// The table if an earlier call opened the library, else null; never opens it.
const SecretLibrary* secret_library_if_open();

}  // namespace mirastel::desktop
