#pragma once
// Verification of minisign signatures against the updater's public key.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mirastel::updater {

// Strict standard Base64 with canonical padding and trailing bits. The error names the fault:
// an invalid symbol with its offset, an invalid length, an invalid last symbol, or "Invalid padding".
Result<std::vector<unsigned char>> decode_base64(std::string_view text);

// The entries of a list of Base64 public keys: separated by ";", ",", spaces, tabs or line ends
// in any mix, empty entries dropped.
std::vector<std::string_view> split_key_list(std::string_view list);

// The lines of a minisign file (or any text): they end with LF or CR LF; the last one needs no
// line end.
std::vector<std::string_view> split_lines(std::string_view text);

struct SignatureCheck {
    // Base64 of the public-key file; several separated by ";", ",", spaces or line ends.
    std::string_view pubkey;
    std::string_view signature;        // Base64 of the .sig file
    std::string_view offered_version;  // the version the update endpoint announced
    bool require_signed_version = false;
};

// Verifies `package` in this order: keys, signature, the trusted key whose identifier the
// signature names, Ed25519 signature (over the
// bytes for "Ed", over their BLAKE2b-512 digest for "ED"), global signature, signed version.
Result<void> verify_package(std::span<const unsigned char> package, const SignatureCheck& check);

// The failure of a file that no trusted key has signed.
inline constexpr const char* kNotSignedByPublisher = "The update information isn't signed by its publisher.";

// Verifies `bytes` against `signature_files`: one or more minisign signature files as minisign
// writes them (four lines each), one after the other. A block whose key identifier is none of the
// trusted keys of `pubkey` is skipped; at least one block must verify, over the bytes or their
// BLAKE2b-512 digest and over its trusted comment. Fails with kNotSignedByPublisher; why is logged.
Result<void> verify_signed_file(std::span<const unsigned char> bytes, std::string_view signature_files,
                                std::string_view pubkey);

}  // namespace mirastel::updater
