// Reads the input as an update address's answer and the signature file served beside it, the
// way the update check does: the signature verified against the built-in keys before anything
// else, then the depth guard, the parse, the reading of the manifest with its duplicate-field
// pass, the signed members, the freshness against what this installation accepted before, and
// the uses the check makes of a manifest it accepted.
//
// Input: the manifest's bytes, a NUL byte, the signature file. The seeds were signed with the key
// below, a throwaway whose secret half was deleted: a good manifest, a forged one (edited after
// signing), a replayed one (a serial below the one accepted here) and an expired one.

#include <cstdlib>

#include "fuzz_input.hpp"
#include "updater/signed_release.hpp"

namespace {

// minisign public key 2AF934E72FF0DA71
constexpr const char* kFuzzKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkFGOTM0RTcyRkYwREE3MQpSV1J4MnZBdjV6VDVLdU5HUG5xQnJV"
    "SnVaYkJsdjFsTitZZkQwZTFvVU9nb01ld3UvQ0ZPcWxQOAo=";

// What this installation accepted before, and the time the driver runs at (2027-01-01).
constexpr std::uint64_t kAcceptedSerial = 5;
constexpr std::int64_t kNow = 1798761600;

}  // namespace

int main(int argc, char** argv) {
    using namespace mirastel;
    const std::string input = fuzz::read_input(argc, argv);
    const auto split = input.find('\0');
    const std::string_view body = std::string_view(input).substr(0, split);
    const std::string_view signature =
        split == std::string::npos ? std::string_view() : std::string_view(input).substr(split + 1);

    const auto release = updater::read_signed_release(body, signature, kFuzzKey, "https://fuzz.example/update.json");
    if (!release) return 0;
    const auto& manifest = release->manifest;
    // A release that reads carries the signed members.
    if (!manifest.serial || !manifest.expires) std::abort();

    updater::AcceptedRelease kept;
    kept.serial = kAcceptedSerial;
    kept.withdrawn = {"0.3.0"};
    if (!updater::fresh_enough(manifest, kept, kNow)) return 0;
    if (*manifest.serial < kAcceptedSerial || updater::epoch_seconds(*manifest.expires) < kNow) std::abort();

    // The accepted manifest goes to the page: its version, date and the raw document as text.
    const std::string version = manifest.version.to_string();
    if (manifest.pub_date) (void)rfc3339::format(*manifest.pub_date);
    (void)release->document.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
    // What the check reports must read back as the version it accepted.
    const auto again = semver::parse(version);
    if (!again || semver::compare(*again, manifest.version) != 0) std::abort();
    return 0;
}
