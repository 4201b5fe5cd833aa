// Reads the input as the body of an update address's answer, the way the update check does:
// the depth guard, the parse, the reading of the manifest with its duplicate-field pass, and
// the uses the check makes of a manifest it accepted.

#include <cstdlib>

#include "fuzz_input.hpp"
#include "support/json_nesting.hpp"
#include "updater/manifest.hpp"

int main(int argc, char** argv) {
    using namespace mirastel;
    const std::string body = fuzz::read_input(argc, argv);

    constexpr std::size_t depth_limit = 128;
    const bridge::Json document = json_nested_deeper_than(body, depth_limit)
                                      ? bridge::Json(bridge::Json::value_t::discarded)
                                      : bridge::Json::parse(body, nullptr, false);
    if (document.is_discarded()) return 0;
    const auto manifest = updater::read_manifest(document, body);
    if (!manifest) return 0;

    // The accepted manifest goes to the page: its version, date and the raw document as text.
    const std::string version = manifest->version.to_string();
    if (manifest->pub_date) (void)rfc3339::format(*manifest->pub_date);
    const bridge::Json raw = document;
    (void)raw.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
    // What the check reports must read back as the version it accepted.
    const auto again = semver::parse(version);
    if (!again || semver::compare(*again, manifest->version) != 0) std::abort();
    return 0;
}
