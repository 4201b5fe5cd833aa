#include "updater/release_control.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "file_steps.hpp"
#include "support/raii.hpp"

namespace mirastel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecretName = "installation-secret";
constexpr const char* kChannelName = "channel";

}  // namespace

Result<InstallationSecret> installation_secret(const fs::path& state_dir) {
    const fs::path path = state_dir / kSecretName;
    InstallationSecret secret{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto kept = read_small_file(path, secret.size()); kept && kept->size() == secret.size()) {
            std::copy(kept->begin(), kept->end(), secret.begin());
            return secret;
        }
        if (auto made = make_state_directory(state_dir); !made) return std::unexpected(made.error());
        if (sodium_init() < 0) return fail("the random source could not be initialised");
        randombytes_buf(secret.data(), secret.size());
        const auto part = write_part(path, secret);
        if (!part) return std::unexpected(part.error());
        // A link does not replace: when another process made its secret first, that one is kept.
        // A damaged file (of another size) is replaced.
        std::error_code size_error;
        const auto size = fs::file_size(path, size_error);
        const bool damaged = !size_error && size != secret.size();
        const int linked = damaged ? ::rename(part->c_str(), path.c_str()) : ::link(part->c_str(), path.c_str());
        const int error = errno;
        ::unlink(part->c_str());
        if (linked != 0 && error != EEXIST) return fail_os(error);
        sync_directory(state_dir);
    }
    if (const auto kept = read_small_file(path, secret.size()); kept && kept->size() == secret.size()) {
        std::copy(kept->begin(), kept->end(), secret.begin());
        return secret;
    }
    return fail("the installation secret " + path.string() + " cannot be read");
}

unsigned rollout_bucket(std::span<const unsigned char> secret, std::string_view version) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, secret.data(), secret.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(version.data()), version.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    const std::uint64_t first = (std::uint64_t{digest[0]} << 24) | (std::uint64_t{digest[1]} << 16) |
                                (std::uint64_t{digest[2]} << 8) | std::uint64_t{digest[3]};
    return static_cast<unsigned>((first * 100) >> 32);
}

ReleaseChannel read_release_channel(const fs::path& state_dir) {
    const auto text = read_small_file(state_dir / kChannelName, 16);
    return text && text->starts_with("beta") ? ReleaseChannel::beta : ReleaseChannel::stable;
}

Result<void> write_release_channel(const fs::path& state_dir, ReleaseChannel channel) {
    if (auto made = make_state_directory(state_dir); !made) return made;
    const std::string text = channel == ReleaseChannel::beta ? "beta\n" : "stable\n";
    return replace_file(state_dir / kChannelName, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

std::string channel_endpoint(std::string endpoint, ReleaseChannel channel) {
    if (channel != ReleaseChannel::beta) return endpoint;
    // Only the path: the folder name may not be taken from the host or the query.
    const auto scheme_end = endpoint.find("://");
    const auto path_start = endpoint.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (path_start == std::string::npos) return endpoint;
    const auto query = endpoint.find_first_of("?#", path_start);
    const auto at = endpoint.find("/latest/", path_start);
    if (at == std::string::npos || (query != std::string::npos && at > query)) return endpoint;
    return endpoint.replace(at, 8, "/beta/");
}

}  // namespace mirastel::updater
