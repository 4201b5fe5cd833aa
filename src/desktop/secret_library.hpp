#pragma once
// libsecret, opened from the system when the keyring is first asked, not linked. The program then
// needs no copy of its own (the AppImage carries none), and a system without it simply has no
// keyring: the calls are rejected and the page keeps the token itself.

#include <libsecret/secret.h>

#include "support/error.hpp"

namespace mirastel::desktop {

// The calls of libsecret's API that the keyring makes.
struct SecretLibrary {
    decltype(&::secret_password_lookup) password_lookup;
    decltype(&::secret_password_lookup_finish) password_lookup_finish;
    decltype(&::secret_password_store) password_store;
    decltype(&::secret_password_store_finish) password_store_finish;
    decltype(&::secret_password_clear) password_clear;
    decltype(&::secret_password_clear_finish) password_clear_finish;
    decltype(&::secret_password_free) password_free;
    decltype(&::secret_service_disconnect) service_disconnect;
};

// The library, opened on the first call (from any thread); later calls return the same table, or
// the same error naming what could not be loaded.
Result<const SecretLibrary*> secret_library();

// The table if an earlier call opened the library, else null; never opens it.
const SecretLibrary* secret_library_if_open();

}  // namespace mirastel::desktop
