#pragma once
// Small real packages for the release tool's tests: they carry a repository key where the built
// ones do, and nothing else.

#include <filesystem>
#include <string>

namespace mirastel::test {

// Writes mirastel_<version>_amd64.deb (with `binary_keyring` as its keyring in
// /usr/share/keyrings) and mirastel-<version>-1.x86_64.rpm (with `armored_key` as its key file in
// /etc/pki/rpm-gpg) into `dir`, made with dpkg-deb and rpmbuild in folders of `work`.
void write_key_packages(const std::filesystem::path& work, const std::filesystem::path& dir, const std::string& version,
                        const std::filesystem::path& binary_keyring, const std::filesystem::path& armored_key);

}  // namespace mirastel::test
