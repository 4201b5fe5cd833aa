#pragma once
// The minisign update keys a release is signed with, checked against the list of keys the
// program was built to trust, and signing with the minisign tool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace mirastel::release {

struct UpdateKey {
    std::filesystem::path secret_file;
    std::optional<std::string> password;  // for a protected key
    std::string pubkey;                   // Base64 of its public key file, as the program trusts it
};

// A line of standard input, without echo on a terminal (where `prompt` is shown first).
std::optional<std::string> read_secret_line(const std::string& prompt);

// Opens the keys (a protected key takes its password from MINISIGN_PASSWORD or, once, from
// standard input) and checks each against the trusted list in `pubkey_file`. `work`: a
// private folder.
Result<std::vector<UpdateKey>> open_update_keys(const std::vector<std::filesystem::path>& secret_files,
                                                const std::filesystem::path& pubkey_file,
                                                const std::filesystem::path& work);

// Signs `file` into `signature` with minisign (prehashed), with the trusted comment given.
Result<void> minisign_file(const UpdateKey& key, const std::filesystem::path& file,
                           const std::filesystem::path& signature, const std::string& trusted_comment);

// Signs `text` (the exact bytes served) with every key: the minisign signature files one after
// the other, as a manifest's .minisig holds them. Each is verified over `text` with the
// updater's verifier before it is returned. `work`: a private folder.
Result<std::string> sign_text(const std::vector<UpdateKey>& keys, const std::string& text, const std::string& file_name,
                              const std::filesystem::path& work);

// The signature files in a concatenation of them (four lines each), as Base64 texts.
std::vector<std::string> signature_blocks(std::string_view signatures);

}  // namespace mirastel::release
