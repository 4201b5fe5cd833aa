#pragma once
// Minisign key pairs and signatures made by the minisign tool at test time, in a temporary
// directory; the secret key never leaves it.

#include <string>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

class MinisignKeys {
public:
    MinisignKeys();  // minisign -G -W

    // Base64 of the public-key file, as the updater's `pubkey` setting takes it.
    const std::string& public_key_base64() const { return m_public_key_base64; }

    // Signs `contents` with `trusted_comment` (minisign -S -W -t; -l for a legacy "Ed"
    // signature, else prehashed "ED") and returns the .sig file's text.
    std::string signature_file(const std::string& contents, const std::string& trusted_comment,
                               bool legacy = false) const;
    // The same, as Base64 of the .sig file (the manifest's `signature`).
    std::string sign(const std::string& contents, const std::string& trusted_comment, bool legacy = false) const;

private:
    TempDir m_dir;
    std::string m_public_key_base64;
};

std::string base64(const std::string& bytes);

}  // namespace mirastel::test
