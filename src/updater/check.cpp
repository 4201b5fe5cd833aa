#include "updater/check.hpp"

#include <glib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>

#include "support/debug_log.hpp"
#include "support/rfc3339.hpp"
#include "support/semver.hpp"
#include "update_request.hpp"
#include "updater/accepted_releases.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/probation.hpp"
#include "updater/release_control.hpp"
#include "updater/signed_release.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {

using bridge::Json;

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
// Its signature file: a few blocks of four short lines.
constexpr std::size_t kSignatureLimit = 64 * 1024;

constexpr const char* kPackageNotHttps = "The update package address must use a secure protocol like `https`.";

// What one endpoint answered.
struct Reply {
    enum class Kind {
        unreachable,  // no usable answer; `text` says why, and the next endpoint is asked
        refused,      // an answer that is no success; the next endpoint is asked
        no_update,    // "204 No Content": there is no update, and no later endpoint is asked
        body,         // a successful answer; `text` is its body
    } kind;
    std::string text;
};

using Release = SignedRelease;

// Asks one address for a file of at most `limit` bytes. Fails where the whole check fails: a
// client that cannot be built, an answer broken off, a file past the size limit.
Result<Reply> ask_endpoint(const Url& url, const RequestOptions& request, std::size_t limit = kManifestLimit) {
    std::string body;
    bool success = false;
    const BodyReceiver receiver{
        .head =
            [&](const ResponseHead& head) {
                success = head.status >= 200 && head.status < 300;
                return success;  // an error page's body is of no use
            },
        .piece = [&](std::span<const char> piece) -> Result<void> {
            if (piece.size() > limit - body.size())
                return fail("error decoding response body for url (" + url.text + "): the answer is larger than " +
                            std::to_string(limit) + " bytes");
            body.append(piece.data(), piece.size());
            return {};
        },
    };
    const auto head = fetch(url.text, request, receiver);
    if (!head) {
        switch (head.error().kind) {
            case HttpFailure::Kind::request:
            case HttpFailure::Kind::redirect:
                return Reply{Reply::Kind::unreachable, head.error().text};
            default:
                return fail(head.error().text);
        }
    }
    if (!success) return Reply{Reply::Kind::refused, {}};
    if (head->status == 204) return Reply{Reply::Kind::no_update, {}};
    return Reply{Reply::Kind::body, std::move(body)};
}

// The signature file served beside the manifest at `url`: its path with ".minisig" added.
Url signature_url(const Url& url) {
    Url signature = url;
    const auto scheme_end = url.text.find("://");
    const auto end = url.text.find_first_of("?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
    signature.text.insert(end == std::string::npos ? signature.text.size() : end, ".minisig");
    return signature;
}

// What one endpoint gave: a reply other than a manifest, or a manifest the built-in keys signed.
struct Answer {
    Reply reply;
    std::optional<std::expected<Release, ReadFailure>> release = std::nullopt;
};

// Asks one endpoint for its manifest and the manifest's signature file, and reads the manifest
// only once it is verified. The publisher replaces the two files one after the other, so a pair
// that does not match is asked for once more before it is refused.
Result<Answer> ask_signed(const Url& url, const RequestOptions& request, std::string_view pubkey) {
    for (int attempt = 0;; ++attempt) {
        auto reply = ask_endpoint(url, request);
        if (!reply) return std::unexpected(reply.error());
        if (reply->kind != Reply::Kind::body) return Answer{std::move(*reply)};
        auto signature = ask_endpoint(signature_url(url), request, kSignatureLimit);
        if (!signature) return std::unexpected(signature.error());
        if (signature->kind == Reply::Kind::unreachable) return Answer{std::move(*signature)};
        const std::string_view files = signature->kind == Reply::Kind::body ? signature->text : std::string_view();
        auto release = read_signed_release(reply->text, files, pubkey, url.text);
        if (release || release.error().message != kNotSignedByPublisher || attempt == 1)
            return Answer{std::move(*reply), std::move(release)};
        debug_log("updater", "check: the manifest of " + url.text + " and its signature do not match; asking again");
    }
}

// Asks the endpoints in order until one gives a signed manifest that reads. None when an
// endpoint says there is no update.
Result<std::optional<Release>> ask_endpoints(const std::vector<Url>& endpoints, const TemplateValues& values,
                                             const RequestOptions& request, std::string_view pubkey) {
    std::optional<std::string> last_failure;
    for (const Url& endpoint : endpoints) {
        const auto url = parse_url(fill_template(endpoint.text, values));
        if (!url) return std::unexpected(url.error());
        auto answer = ask_signed(*url, request, pubkey);
        if (!answer) return std::unexpected(answer.error());
        switch (answer->reply.kind) {
            case Reply::Kind::unreachable:
                last_failure = std::move(answer->reply.text);
                continue;
            case Reply::Kind::refused:
                continue;
            case Reply::Kind::no_update:
                return std::optional<Release>{};
            case Reply::Kind::body:
                break;
        }
        auto& release = *answer->release;
        if (!release) {
            // A body that is no document at all ends the whole check; a manifest that does not
            // read (or is not signed) leaves the next endpoint to try.
            if (release.error().decoding) return fail(release.error().message);
            last_failure = release.error().message;
            continue;
        }
        return std::optional<Release>(std::move(*release));
    }
    if (last_failure) return fail(*last_failure);
    return fail("Could not fetch a valid release JSON from the remote");
}

// Whether the release is offered: a newer version, or with downgrades allowed any other one.
Result<bool> worth_offering(const UpdaterSettings& settings, const ReleaseManifest& manifest,
                            const semver::Version& current) {
    const auto order = semver::compare(manifest.version, current);
    return settings.allow_downgrades ? order != 0 : order > 0;
}

void not_offered(const std::string& version, const std::string& reason) {
    debug_log("updater", "check: version " + version + " is not offered: " + reason);
}

std::string rollout_place(unsigned bucket, unsigned percent) {
    return "bucket " + std::to_string(bucket) + ", rollout " + std::to_string(percent) + " %";
}

// Whether a staged rollout reaches this installation. Without a secret (no data directory, or
// one that cannot be written) the installation counts as outside until the rollout is complete.
bool in_rollout(const ReleaseManifest& manifest, const CheckOptions& options, const Installation& installation) {
    const auto version = manifest.version.to_string();
    if (manifest.rollout_percent >= 100) return true;
    std::string place;
    bool inside = false;
    if (!installation.state_dir) {
        place =
            "no data directory for an installation secret, rollout " + std::to_string(manifest.rollout_percent) + " %";
    } else if (const auto secret = installation_secret(*installation.state_dir); !secret) {
        place = "no installation secret (" + secret.error().message + "), rollout " +
                std::to_string(manifest.rollout_percent) + " %";
    } else {
        const unsigned bucket = rollout_bucket(*secret, version);
        inside = bucket < manifest.rollout_percent;
        place = rollout_place(bucket, manifest.rollout_percent);
    }
    if (inside) {
        debug_log("updater", "check: version " + version + " is in the rollout here (" + place + ")");
        return true;
    }
    if (options.manual) {
        debug_log("updater", "check: version " + version + " is offered to a manual check outside the rollout here (" +
                                 place + ")");
        return true;
    }
    not_offered(version, "this installation is outside the rollout (" + place + ")");
    return false;
}

// A package the download can bound: its signed size and digest, on https.
Result<PlatformEntry> bounded_package(const PlatformEntry& entry, const UpdaterSettings& settings) {
    if (!entry.size) return fail("missing field `size`");
    if (!entry.sha256) return fail("missing field `sha256`");
    if (g_ascii_strncasecmp(entry.url.c_str(), "https://", 8) != 0 && !settings.insecure_transport)
        return fail(kPackageNotHttps);
    return entry;
}

// The package for this installation: the manifest's only one, else the first of the platform
// keys that the manifest lists.
Result<PlatformEntry> choose_package(const ReleaseManifest& manifest, const std::string& os, const std::string& arch,
                                     const CheckOptions& options, const Installation& installation,
                                     const UpdaterSettings& settings) {
    if (manifest.single) return bounded_package(*manifest.single, settings);
    const auto keys = platform_keys(os, arch, options.target, installation.bundle_type);
    for (const auto& key : keys)
        if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end())
            return bounded_package(it->second, settings);
    if (options.target)
        return fail("the platform `" + *options.target + "` was not found in the response `platforms` object");
    return fail("None of the fallback platforms `" + key_list(keys) +
                "` were found in the response `platforms` object");
}

UpdateRecord offer(Release release, const PlatformEntry& package, const UpdaterSettings& settings,
                   const CheckOptions& options, const Installation& installation, bool replaces_withdrawn) {
    UpdateRecord record;
    record.current_version = installation.current_version;
    record.version = release.manifest.version.to_string();
    if (release.manifest.pub_date) record.date = rfc3339::format(*release.manifest.pub_date);
    record.body = release.manifest.notes;
    record.download_url = package.url;
    record.signature = package.signature;
    record.size = *package.size;
    record.sha256 = *package.sha256;
    record.raw_json = std::move(release.document);
    record.headers = options.headers;
    record.timeout = options.timeout;
    record.proxy = options.proxy;
    record.settings = settings;
    record.file_to_replace = installation.file_to_replace;
    record.bundle_type = installation.bundle_type;
    record.state_dir = installation.state_dir;
    record.replaces_withdrawn = replaces_withdrawn;
    return record;
}

// Whether a verified manifest may be acted upon here: not past its expiry, and not older than the
// newest one this installation accepted for the channel. Remembers it when it may, and gives the
// versions withdrawn in any manifest accepted here, its own included.
Result<std::vector<std::string>> accept_fresh(const ReleaseManifest& manifest, const Installation& installation,
                                              std::string_view channel) {
    using namespace std::chrono;
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const auto kept = installation.state_dir ? read_accepted(*installation.state_dir, channel) : AcceptedRelease{};
    if (auto fresh = fresh_enough(manifest, kept, now); !fresh) return std::unexpected(fresh.error());
    std::vector<std::string> withdrawn;
    for (const auto& version : manifest.withdrawn) withdrawn.push_back(version.to_string());
    if (!installation.state_dir) return withdrawn;
    if (const auto remembered = remember_accepted(*installation.state_dir, channel, *manifest.serial, withdrawn);
        !remembered)
        debug_log("updater", "check: the accepted serial cannot be kept: " + remembered.error().message);
    auto all = withdrawn_in_any_channel(*installation.state_dir);
    all.insert(all.end(), withdrawn.begin(), withdrawn.end());
    return all;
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
    const auto timeout = options.timeout
                             ? *options.timeout
                             : std::chrono::duration_cast<std::chrono::milliseconds>(settings.check_deadline);
    const auto request = update_request(settings, "application/json", options.headers, timeout, options.proxy);
    // A build without a beta channel asks its own endpoints whatever the kept choice says.
    const bool beta = installation.state_dir && !settings.beta_endpoints.empty() &&
                      read_release_channel(*installation.state_dir) == ReleaseChannel::beta;
    auto release = ask_endpoints(beta ? settings.beta_endpoints : settings.endpoints, values, request, settings.pubkey);
    if (!release) return std::unexpected(release.error());
    if (!*release) return std::optional<UpdateRecord>{};

    const auto& manifest = (*release)->manifest;
    const auto version = manifest.version.to_string();
    const auto current = semver::parse_lenient(installation.current_version);
    if (!current) return std::unexpected(current.error());
    const auto withdrawn = accept_fresh(manifest, installation, beta ? "beta" : "stable");
    if (!withdrawn) return std::unexpected(withdrawn.error());
    if (std::ranges::find(*withdrawn, version) != withdrawn->end()) {
        not_offered(version, "it was withdrawn by its publisher");
        return std::optional<UpdateRecord>{};
    }
    // A copy running a withdrawn version is offered the manifest's version, even a lower one.
    const bool replaces_withdrawn = manifest.withdraws(*current) && semver::compare(manifest.version, *current) != 0;
    if (replaces_withdrawn) {
        debug_log("updater", "check: the running version " + installation.current_version +
                                 " was withdrawn by its publisher; version " + version + " replaces it");
    } else {
        const auto offered = worth_offering(settings, manifest, *current);
        if (!offered) return std::unexpected(offered.error());
        if (!*offered) return std::optional<UpdateRecord>{};
    }
    // A version that failed its first start here is not offered again; a newer one is.
    if (installation.state_dir) {
        const auto failed = rolled_back_version(*installation.state_dir);
        if (failed && *failed == version) {
            not_offered(*failed, "it was rolled back after its first start failed here");
            return std::optional<UpdateRecord>{};
        }
    }
    if (manifest.paused) {
        not_offered(version, "its rollout is paused");
        return std::optional<UpdateRecord>{};
    }
    // Leaving a withdrawn version does not wait for a rollout.
    if (!replaces_withdrawn && !in_rollout(manifest, options, installation)) return std::optional<UpdateRecord>{};
    const auto package = choose_package((*release)->manifest, *os, *arch, options, installation, settings);
    if (!package) return std::unexpected(package.error());
    return std::optional<UpdateRecord>(
        offer(std::move(**release), *package, settings, options, installation, replaces_withdrawn));
}

}  // namespace mirastel::updater
