#include "updater/settings.hpp"

#include <algorithm>

#include "updater/release_control.hpp"

namespace mirastel::updater {
namespace {

using bridge::Json;

// A switch by either of its two spellings; when both are given, the first spelling wins.
Result<bool> read_switch(const Json& record, const char* camel, const char* kebab) {
    for (const char* key : {camel, kebab}) {
        const Json* it = find_member(record, key);
        if (!it || it->is_null()) continue;
        if (!it->is_boolean()) return fail(std::string("invalid type for `") + key + "`, expected a boolean");
        return it->get<bool>();
    }
    return false;
}

Result<std::uint64_t> read_count(const Json& record, const char* key, std::uint64_t fallback) {
    const Json* it = find_member(record, key);
    if (!it || it->is_null()) return fallback;
    if (!is_whole_number(*it) || it->get<std::uint64_t>() == 0)
        return fail(std::string("invalid value for `") + key + "`, expected a positive whole number");
    return it->get<std::uint64_t>();
}

Result<std::vector<Url>> read_endpoints(const Json& record, const char* key, bool insecure_transport) {
    std::vector<Url> endpoints;
    const Json* it = find_member(record, key);
    if (!it || it->is_null()) return endpoints;
    const std::string type_text = std::string("invalid type for `") + key + "`, expected a list of addresses";
    if (!it->is_array()) return fail(type_text);
    for (const auto& entry : *it) {
        if (!entry.is_string()) return fail(type_text);
        auto url = parse_url(entry.get<std::string>());
        if (!url) return std::unexpected(url.error());
        if (url->scheme != "https" && !insecure_transport)
            return fail("The configured updater endpoint must use a secure protocol like `https`.");
        endpoints.push_back(std::move(*url));
    }
    return endpoints;
}

}  // namespace

std::chrono::milliseconds download_deadline(const UpdaterSettings& settings, std::uint64_t size) {
    const std::uint64_t rate = std::max<std::uint64_t>(settings.minimum_bytes_per_second, 1);
    // Whole milliseconds, rounded up; a size near 2^53 still fits.
    const std::uint64_t transfer_ms = size / rate * 1000 + (size % rate * 1000 + rate - 1) / rate;
    return std::chrono::duration_cast<std::chrono::milliseconds>(settings.download_allowance) +
           std::chrono::milliseconds(static_cast<std::int64_t>(transfer_ms));
}

Result<UpdaterSettings> parse_updater_settings(const Json& record) {
    if (!record.is_object()) return fail("invalid type: the updater settings must be a map");
    UpdaterSettings settings;

#define MIRASTEL_SWITCH(field, camel, kebab)                 \
    do {                                                     \
        auto value_ = read_switch(record, camel, kebab);     \
        if (!value_) return std::unexpected(value_.error()); \
        settings.field = *value_;                            \
    } while (false)
    MIRASTEL_SWITCH(require_signed_version, "requireSignedVersion", "require-signed-version");
    MIRASTEL_SWITCH(allow_downgrades, "allowDowngrades", "allow-downgrades");
    MIRASTEL_SWITCH(insecure_transport, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
    MIRASTEL_SWITCH(accept_invalid_certs, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs");
    MIRASTEL_SWITCH(accept_invalid_hostnames, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames");
#undef MIRASTEL_SWITCH

    auto endpoints = read_endpoints(record, "endpoints", settings.insecure_transport);
    if (!endpoints) return std::unexpected(endpoints.error());
    settings.endpoints = std::move(*endpoints);
    if (const Json* beta = find_member(record, "betaEndpoints"); beta && !beta->is_null()) {
        auto read = read_endpoints(record, "betaEndpoints", settings.insecure_transport);
        if (!read) return std::unexpected(read.error());
        settings.beta_endpoints = std::move(*read);
    } else {
        // Derived only when every endpoint names a "latest" folder to put "beta" in its place.
        for (const auto& endpoint : settings.endpoints) {
            Url derived = endpoint;
            derived.text = channel_endpoint(endpoint.text, ReleaseChannel::beta);
            if (derived.text == endpoint.text) {
                settings.beta_endpoints.clear();
                break;
            }
            settings.beta_endpoints.push_back(std::move(derived));
        }
    }

    const Json* pubkey = find_member(record, "pubkey");
    if (!pubkey || pubkey->is_null()) return fail("missing field `pubkey`");
    if (!pubkey->is_string()) return fail("invalid type for `pubkey`, expected a string");
    settings.pubkey = pubkey->get<std::string>();

    const auto stall = read_count(record, "stallTimeoutSeconds", 60);
    if (!stall) return std::unexpected(stall.error());
    settings.stall_timeout = std::chrono::seconds(*stall);
    const auto ceiling = read_count(record, "maxPackageBytes", settings.max_package_bytes);
    if (!ceiling) return std::unexpected(ceiling.error());
    settings.max_package_bytes = static_cast<std::size_t>(*ceiling);
    const auto deadline = read_count(record, "checkDeadlineSeconds", 60);
    if (!deadline) return std::unexpected(deadline.error());
    settings.check_deadline = std::chrono::seconds(*deadline);
    const auto allowance = read_count(record, "downloadAllowanceSeconds", 60);
    if (!allowance) return std::unexpected(allowance.error());
    settings.download_allowance = std::chrono::seconds(*allowance);
    const auto throughput = read_count(record, "minimumBytesPerSecond", settings.minimum_bytes_per_second);
    if (!throughput) return std::unexpected(throughput.error());
    settings.minimum_bytes_per_second = *throughput;
    return settings;
}

}  // namespace mirastel::updater
