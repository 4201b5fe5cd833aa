#include "updater/install.hpp"

namespace mirastel::updater {

// Placeholder until installation in place lands: refuses every package, touching nothing.
Result<void> install_update(std::span<const unsigned char>, const InstallRequest&) {
    return fail("Installing updates is not available in this build yet.");
}

}  // namespace mirastel::updater
