#include "updater/signed_release.hpp"

#include <chrono>

#include "support/debug_log.hpp"
#include "support/json_nesting.hpp"
#include "updater/minisign.hpp"

namespace mirastel::updater {

namespace {

// Manifests are shallow; anything nested deeper than this is not one.
constexpr std::size_t kManifestDepthLimit = 128;

}  // namespace

std::expected<SignedRelease, ReadFailure> read_signed_release(std::string_view bytes, std::string_view signature_files,
                                                              std::string_view pubkey, const std::string& url) {
    const auto data = std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (auto verified = verify_signed_file(data, signature_files, pubkey); !verified)
        return std::unexpected(ReadFailure{verified.error().message});
    // Only now is anything of the manifest read.
    bridge::Json document = json_nested_deeper_than(bytes, kManifestDepthLimit)
                                ? bridge::Json(bridge::Json::value_t::discarded)
                                : parse_json(bytes);
    if (document.is_discarded())
        return std::unexpected(ReadFailure{"error decoding response body for url (" + url + ")", true});
    auto manifest = read_manifest(document, bytes);
    if (!manifest) return std::unexpected(ReadFailure{manifest.error().message});
    if (!manifest->serial) return std::unexpected(ReadFailure{"missing field `serial`"});
    if (!manifest->expires) return std::unexpected(ReadFailure{"missing field `expires`"});
    return SignedRelease{std::move(document), std::move(*manifest)};
}

std::int64_t epoch_seconds(const rfc3339::DateTime& at) {
    using namespace std::chrono;
    const sys_days day = year_month_day(year(at.year), month(static_cast<unsigned>(at.month)),
                                        std::chrono::day(static_cast<unsigned>(at.day)));
    return day.time_since_epoch().count() * 86400 + at.hour * 3600 + at.minute * 60 + at.second -
           at.offset_minutes * 60;
}

Result<void> fresh_enough(const ReleaseManifest& manifest, const AcceptedRelease& kept, std::int64_t now) {
    const auto stale = [](const std::string& why) {
        debug_log("updater", "check: the update information is not acted upon: " + why);
        return fail(kOutOfDate);
    };
    if (!manifest.expires || !manifest.serial) return stale("it has no serial or expiry");
    if (epoch_seconds(*manifest.expires) < now) return stale("it expired at " + rfc3339::format(*manifest.expires));
    if (*manifest.serial < kept.serial)
        return stale("its serial " + std::to_string(*manifest.serial) + " is lower than serial " +
                     std::to_string(kept.serial) + ", accepted here before (an older manifest served again)");
    return {};
}

}  // namespace mirastel::updater
