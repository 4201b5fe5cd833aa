#include "updater/check.hpp"

#include <strings.h>

#include "support/rfc3339.hpp"
#include "support/semver.hpp"
#include "updater/manifest.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {

using bridge::Json;

Result<std::vector<Header>> read_headers(const Json& pairs) {
    std::vector<Header> headers;
    if (pairs.is_null()) return headers;
    if (!pairs.is_array()) return fail("invalid type for `headers`, expected a list of [name, value] pairs");
    for (const auto& pair : pairs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return fail("invalid type for `headers`, expected a list of [name, value] pairs");
        auto name = pair[0].get<std::string>();
        auto value = pair[1].get<std::string>();
        if (!valid_header_name(name)) return fail("invalid HTTP header name");
        if (!valid_header_value(value)) return fail("failed to parse header value");
        headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
}

Result<CheckOptions> read_check_options(const Json& args) {
    CheckOptions options;
    if (args.is_null()) return options;
    if (!args.is_object()) return fail("invalid type for the check options, expected a map");
    const auto member = [&](const char* name) -> const Json* {
        const Json* it = find_member(args, name);
        return !it || it->is_null() ? nullptr : it;
    };
    if (const Json* headers = member("headers")) {
        auto read = read_headers(*headers);
        if (!read) return std::unexpected(read.error());
        options.headers = std::move(*read);
    }
    if (const Json* timeout = member("timeout")) {
        if (!is_whole_number(*timeout))
            return fail("invalid type for `timeout`, expected a whole number of milliseconds");
        options.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    }
    if (const Json* proxy = member("proxy")) {
        if (!proxy->is_string()) return fail("invalid type for `proxy`, expected an address");
        auto url = parse_url(proxy->get<std::string>());
        if (!url) return std::unexpected(url.error());
        options.proxy = url->text;
    }
    if (const Json* target = member("target")) {
        if (!target->is_string()) return fail("invalid type for `target`, expected a string");
        options.target = target->get<std::string>();
    }
    return options;
}

namespace {

// The architecture and operating-system names of this build, or the unsupported texts.
Result<std::string> target_arch() {
#if defined(__x86_64__)
    return std::string("x86_64");
#elif defined(__i386__)
    return std::string("x86");
#elif defined(__aarch64__)
    return std::string("aarch64");
#elif defined(__arm__)
    return std::string("arm");
#else
    return fail("Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.");
#endif
}

Result<std::string> target_os() {
#if defined(__linux__)
    return std::string("linux");
#elif defined(__APPLE__)
    return std::string("darwin");
#elif defined(_WIN32)
    return std::string("windows");
#else
    return fail("Unsupported OS, expected one of `linux`, `darwin` or `windows`.");
#endif
}

// The platform keys tried in order.
std::vector<std::string> platform_keys(const std::string& os, const std::string& arch,
                                       const std::optional<std::string>& target,
                                       const std::optional<std::string>& bundle_type) {
    if (target) return {*target};
    std::vector<std::string> keys;
    if (bundle_type) keys.push_back(os + "-" + arch + "-" + *bundle_type);
    keys.push_back(os + "-" + arch);
    return keys;
}

std::string key_list(const std::vector<std::string>& keys) {
    std::string text = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ", \"" : "\"") + keys[i] + "\"";
    return text + "]";
}

// A release manifest is a few hundred bytes; the whole body is held in memory.
constexpr std::size_t kManifestLimit = std::size_t{1} << 20;

RequestOptions request_options(const UpdaterSettings& settings, const CheckOptions& options) {
    RequestOptions request;
    request.headers = options.headers;
    request.accept = "application/json";
    request.timeout = options.timeout ? *options.timeout
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(settings.check_deadline);
    request.proxy = options.proxy;
    request.insecure_transport = settings.insecure_transport;
    request.accept_invalid_certs = settings.accept_invalid_certs;
    request.accept_invalid_hostnames = settings.accept_invalid_hostnames;
    request.stall_timeout = settings.stall_timeout;
    return request;
}

}  // namespace

Result<std::optional<UpdateRecord>> check_for_update(const UpdaterSettings& settings, const CheckOptions& options,
                                                     const Installation& installation) {
    const auto os = target_os();
    if (!os) return std::unexpected(os.error());
    const auto arch = target_arch();
    if (!arch) return std::unexpected(arch.error());
    if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");

    const TemplateValues values{
        .current_version = installation.current_version,
        .target = options.target.value_or(*os),
        .arch = *arch,
        .bundle_type = installation.bundle_type.value_or("unknown"),
    };
    const RequestOptions request = request_options(settings, options);

    std::optional<std::string> last_failure;
    std::optional<Json> raw;
    std::optional<ReleaseManifest> manifest;
    for (const Url& endpoint : settings.endpoints) {
        const auto url = parse_url(fill_template(endpoint.text, values));
        if (!url) return std::unexpected(url.error());

        std::string body;
        bool success = false;
        const BodyReceiver receiver{
            .head =
                [&](const ResponseHead& head) {
                    success = head.status >= 200 && head.status < 300;
                    return success;  // an error page's body is of no use
                },
            .piece = [&](std::span<const char> piece) -> Result<void> {
                if (piece.size() > kManifestLimit - body.size())
                    return fail("error decoding response body for url (" + url->text +
                                "): the manifest is larger than " + std::to_string(kManifestLimit) + " bytes");
                body.append(piece.data(), piece.size());
                return {};
            },
        };
        const auto head = fetch(url->text, request, receiver);
        if (!head) {
            switch (head.error().kind) {
                case HttpFailure::Kind::request:
                case HttpFailure::Kind::redirect:
                    last_failure = head.error().text;
                    continue;
                default:
                    return fail(head.error().text);
            }
        }
        if (!success) continue;
        if (head->status == 204) return std::optional<UpdateRecord>{};

        // Manifests are shallow; anything nested deeper than this is not one.
        constexpr std::size_t depth_limit = 128;
        Json document =
            nested_deeper_than(body, depth_limit) ? Json(Json::value_t::discarded) : Json::parse(body, nullptr, false);
        if (document.is_discarded()) return fail("error decoding response body for url (" + url->text + ")");
        auto read = read_manifest(document, body);
        if (!read) {
            last_failure = read.error().message;
            continue;
        }
        raw = std::move(document);
        manifest = std::move(*read);
        last_failure.reset();
        break;
    }
    if (last_failure) return fail(*last_failure);
    if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

    const auto current = semver::parse_lenient(installation.current_version);
    if (!current) return std::unexpected(current.error());
    const auto order = semver::compare(manifest->version, *current);
    if (settings.allow_downgrades ? order == 0 : order <= 0) return std::optional<UpdateRecord>{};

    const PlatformEntry* chosen = manifest->single ? &*manifest->single : nullptr;
    if (!chosen) {
        const auto keys = platform_keys(*os, *arch, options.target, installation.bundle_type);
        for (const auto& key : keys) {
            if (const auto it = manifest->platforms->find(key); it != manifest->platforms->end()) {
                chosen = &it->second;
                break;
            }
        }
        if (!chosen) {
            if (options.target)
                return fail("the platform `" + *options.target + "` was not found in the response `platforms` object");
            return fail("None of the fallback platforms `" + key_list(keys) +
                        "` were found in the response `platforms` object");
        }
    }

    UpdateRecord record;
    record.current_version = installation.current_version;
    record.version = manifest->version.to_string();
    if (manifest->pub_date) record.date = rfc3339::format(*manifest->pub_date);
    record.body = manifest->notes;
    record.download_url = chosen->url;
    record.signature = chosen->signature;
    record.raw_json = std::move(*raw);
    record.headers = options.headers;
    record.timeout = options.timeout;
    record.proxy = options.proxy;
    record.settings = settings;
    record.file_to_replace = installation.file_to_replace;
    record.bundle_type = installation.bundle_type;
    return std::optional<UpdateRecord>(std::move(record));
}

Json check_result(std::uint64_t rid, const UpdateRecord& record) {
    Json result = Json::object();
    result["rid"] = rid;
    result["currentVersion"] = record.current_version;
    result["version"] = record.version;
    result["date"] = record.date ? Json(*record.date) : Json(nullptr);
    result["body"] = record.body ? Json(*record.body) : Json(nullptr);
    result["rawJson"] = record.raw_json;
    return result;
}

}  // namespace mirastel::updater
