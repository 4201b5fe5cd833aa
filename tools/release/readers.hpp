#pragma once
// Small typed readers of what the release tool's outside programs and key files say: minisign's
// key files, gpg's colon listings, an APT Release file and a DNF repomd.xml.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mirastel::release {

// A minisign secret key file: whether it is protected by a password (its key derivation is
// scrypt, "Sc", rather than none).
Result<bool> secret_key_is_protected(std::string_view key_file);

// The key line (Base64, second line) of a minisign public key file.
Result<std::string> public_key_line(std::string_view pub_file);

// The public keys a program was built to trust: a minisign .pub file, or Base64 texts of .pub
// files separated as the build separates them. Each is the key line; the error names the entry.
Result<std::vector<std::string>> trusted_key_lines(std::string_view list_file);

// What `gpg --with-colons` lists about keys.
struct GpgListing {
    std::vector<std::string> primary_fingerprints;  // of "pub" and "sec" keys, in order
    std::size_t secret_keys = 0;                    // "sec" records
};
GpgListing read_gpg_listing(std::string_view colons);

// The checksums an APT Release file names (MD5Sum, SHA1, SHA256, SHA512 sections), in order.
std::vector<std::string> release_checksums(std::string_view release);

// The "Package:" records of an APT Packages index.
std::size_t package_records(std::string_view packages);

// The files a DNF repomd.xml names (its <location href="..."/>), as written ("repodata/x.xml.gz").
std::vector<std::string> repomd_locations(std::string_view repomd);

}  // namespace mirastel::release
