#pragma once
// An OpenPGP key pair made by gpg at test time in a private keyring, for the package
// repositories a release publishes: its secret key file is what the release tool's --repo-key
// takes, its public key what the packages are built to trust. The keyring's agent is stopped
// and the keyring removed when the object goes.

#include <filesystem>
#include <string>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

class OpenPgpKey {
public:
    explicit OpenPgpKey(const std::string& name = "Mirastel Test Repository");
    ~OpenPgpKey();
    OpenPgpKey(const OpenPgpKey&) = delete;
    OpenPgpKey& operator=(const OpenPgpKey&) = delete;

    const std::string& fingerprint() const { return m_fingerprint; }
    std::filesystem::path secret_key_file() const { return m_dir / "secret.asc"; }  // armored
    std::filesystem::path public_key_file() const { return m_dir / "public.gpg"; }  // binary
    std::filesystem::path armored_public_key_file() const { return m_dir / "public.asc"; }

    // Signs `file` into `output` with the given gpg options, such as {"--clearsign"}.
    void sign(const std::filesystem::path& file, const std::filesystem::path& output,
              const std::string& how = "--clearsign") const;

private:
    TempDir m_dir;
    std::string m_fingerprint;
};

}  // namespace mirastel::test
