#include "updater/settings.hpp"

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

}  // namespace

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

    if (const Json* it = find_member(record, "endpoints"); it && !it->is_null()) {
        if (!it->is_array()) return fail("invalid type for `endpoints`, expected a list of addresses");
        for (const auto& entry : *it) {
            if (!entry.is_string()) return fail("invalid type for `endpoints`, expected a list of addresses");
            auto url = parse_url(entry.get<std::string>());
            if (!url) return std::unexpected(url.error());
            if (url->scheme != "https" && !settings.insecure_transport)
                return fail("The configured updater endpoint must use a secure protocol like `https`.");
            settings.endpoints.push_back(std::move(*url));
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
    return settings;
}

}  // namespace mirastel::updater
