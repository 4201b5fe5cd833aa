#pragma once
// Shared pieces of the updater's network tests: a trusted test CA, no proxies from the outside,
// a key pair, and a settings record pointing at a loopback site.

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <map>
#include <mutex>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace mirastel::test {

class UpdaterNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_keys = new MinisignKeys(); }
    static void TearDownTestSuite() {
        delete s_keys;
        s_keys = nullptr;
    }

    // The updater trusts the test CA only; proxies of the environment would take loopback
    // traffic elsewhere.
    std::vector<std::unique_ptr<ScopedEnv>> m_env = [] {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", TestCa::shared().ca_file().string()));
        env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_DIR", std::nullopt));
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        return env;
    }();

    static const MinisignKeys& keys() { return *s_keys; }

    // A short stall limit, longer under the thread sanitizer, which slows connecting and the TLS
    // handshake that the limit also bounds by several times.
#ifdef __SANITIZE_THREAD__
    static constexpr int kStallSeconds = 3;
#else
    static constexpr int kStallSeconds = 1;
#endif

    // Settings asking `endpoints` in order, with the product's rules and a short stall limit.
    static Json settings(const std::vector<std::string>& endpoints) {
        return {{"endpoints", endpoints},
                {"pubkey", keys().public_key_base64()},
                {"requireSignedVersion", true},
                {"stallTimeoutSeconds", kStallSeconds}};
    }

    static inline MinisignKeys* s_keys = nullptr;
};

// The first bytes of a 64-bit little-endian x86-64 ELF executable: what the installer takes
// for a program of this computer.
inline std::string elf_x86_64_head() {
    std::string head =
        "\x7f"
        "ELF";
    head += std::string("\x02\x01\x01", 3);      // 64-bit, little-endian, version 1
    head += std::string(9, '\0');                // the rest of the identification
    head += std::string("\x02\x00\x3e\x00", 4);  // type: executable; machine: x86-64
    return head;
}

// Lower-case hex SHA-256 of `bytes`.
inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) text += {digits[byte >> 4], digits[byte & 0x0F]};
    return text;
}

// A package's signed bounds, as a manifest's entry carries them.
inline Json package_bounds(const std::string& package) {
    return {{"size", package.size()}, {"sha256", sha256_hex(package)}};
}

// A manifest offering `version` with one address for every platform; `package` gives its size
// and digest.
inline Json single_manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& package = "package") {
    Json manifest = {{"version", version}, {"url", url}, {"signature", signature}};
    manifest.update(package_bounds(package));
    return manifest;
}

// A far expiry for manifests whose freshness is not under test.
inline constexpr const char* kFarExpiry = "2100-01-01T00:00:00Z";

// The manifest as the publisher writes it: with a serial and an expiry unless it has them.
inline Json published(Json manifest, std::uint64_t serial = 1) {
    if (manifest.is_object()) {
        if (!manifest.contains("serial")) manifest["serial"] = serial;
        if (!manifest.contains("expires")) manifest["expires"] = kFarExpiry;
    }
    return manifest;
}

// The signature file of `body` by `keys`, as the publisher serves it beside the manifest. Kept
// per key and body: every answer of a site signs what it serves.
inline std::string signature_file_of(const MinisignKeys& keys, const std::string& body) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::string> made;
    std::lock_guard lock(mutex);
    auto& file = made[{keys.public_key_base64(), body}];
    if (file.empty()) file = keys.signature_file(body, "timestamp:1\tfile:update-linux-x86_64.json");
    return file;
}

// Answers GET `path` (a route pattern) with the document `body` gives for the request, and
// `path`.minisig with that document's signature file by `keys`.
inline void serve_signed(httplib::Server& server, const std::string& path, const MinisignKeys& keys,
                         std::function<std::string(const httplib::Request&)> body) {
    server.Get(path, [body](const httplib::Request& request, httplib::Response& response) {
        response.set_content(body(request), "application/json");
    });
    server.Get(path + R"(\.minisig)", [body, &keys](const httplib::Request& request, httplib::Response& response) {
        response.set_content(signature_file_of(keys, body(request)), "text/plain");
    });
}

// The paths asked of `site`, the signature files left out.
inline std::vector<SiteRequest> without_signatures(const std::vector<SiteRequest>& requests) {
    std::vector<SiteRequest> kept;
    for (const auto& request : requests)
        if (!request.path.ends_with(".minisig")) kept.push_back(request);
    return kept;
}

}  // namespace mirastel::test
