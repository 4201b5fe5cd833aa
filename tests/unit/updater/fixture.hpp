#pragma once
// Shared pieces of the updater's network tests: a trusted test CA, no proxies from the outside,
// a key pair, and a settings record pointing at a loopback site.

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "harness/signed_release.hpp"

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

// A manifest offering `version` with one address for every platform; `package` gives its size
// and digest.
inline Json single_manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& package = "package") {
    Json manifest = {{"version", version}, {"url", url}, {"signature", signature}};
    manifest.update(package_bounds(package));
    return manifest;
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
