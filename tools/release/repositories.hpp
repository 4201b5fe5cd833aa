#pragma once
// The package repositories of a release: a signed APT repository (download/apt/, made with
// apt-ftparchive) and a signed DNF repository (download/rpm/, the packages signed with rpmsign,
// the metadata made with createrepo_c), and the repositories' public keys for a manual set-up
// (download/mirastel-archive-keyring.gpg and .asc: the keyring the packages carry). Each is
// made complete in the staging folder and put in place as one swap of its folder, so a client
// sees the old repository or the new one; the new one keeps every package and every index file
// the replaced index names.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "site.hpp"
#include "support/error.hpp"
#include "transaction.hpp"

namespace mirastel::release {

// How long a signed Release stays valid: clients refuse an older one (a replayed or frozen
// repository); the repositories are signed again with every release and with `refresh`.
inline constexpr int kRepositoryValidDays = 30;

// The OpenPGP keys that sign the repositories: key files (imported into a private keyring in
// the work folder) or key ids of GNUPGHOME, never both. The first signs the .rpm files.
class RepositoryKeys {
public:
    static Result<std::unique_ptr<RepositoryKeys>> open(const std::vector<std::string>& keys,
                                                        const std::filesystem::path& work);
    ~RepositoryKeys();

    const std::vector<std::string>& fingerprints() const { return m_fingerprints; }
    // gpg with this keyring, signing with every key: `arguments` follow.
    std::vector<std::string> sign_command(const std::vector<std::string>& arguments) const;
    Result<std::string> sign(const std::string& text, const std::vector<std::string>& mode) const;
    // Refuses a key that is not among the public keys of `keyring` (what `what` trusts).
    Result<void> check_trusted(const std::string& keyring, const std::string& what) const;
    const std::filesystem::path& home() const { return m_home; }
    const std::filesystem::path& passphrase_file() const { return m_passphrase_file; }

private:
    RepositoryKeys() = default;
    std::filesystem::path m_work;
    std::filesystem::path m_home;
    bool m_private = false;
    std::filesystem::path m_passphrase_file;
    std::vector<std::string> m_fingerprints;
};

class Repositories {
public:
    // Checks the keys and the packages and signs the .rpm files, writing only below `work`.
    // `skip` (--no-repositories) leaves them out, which packages that register them refuse.
    static Result<Repositories> check(bool skip, const std::filesystem::path& work,
                                      const std::vector<std::string>& keys,
                                      const std::vector<std::filesystem::path>& packages);

    bool enabled() const { return m_keys != nullptr; }
    // The file to publish for a package: the signed copy of an .rpm.
    std::filesystem::path package_to_publish(const std::filesystem::path& package) const;

    // Makes the new repositories and keyrings in the transaction. `version_folder`: the staged
    // folder of the release, which holds the packages as published.
    Result<void> stage(FileSystem& files, Transaction& transaction, const Site& site,
                       const std::filesystem::path& version_folder);

private:
    Result<void> stage_apt(FileSystem& files, Transaction& transaction, const Site& site,
                           const std::filesystem::path& version_folder);
    Result<void> stage_rpm(FileSystem& files, Transaction& transaction, const Site& site,
                           const std::filesystem::path& version_folder);

    std::filesystem::path m_work;
    std::shared_ptr<RepositoryKeys> m_keys;
    std::vector<std::filesystem::path> m_debs;
    std::vector<std::filesystem::path> m_rpms;  // the signed copies
    std::string m_keyring;                      // the keys the packages carry, binary
    std::string m_armored_keyring;
};

// The public keys a package carries for its repository.
std::string package_repository_key(const std::filesystem::path& package);

// The indexes of the published repositories signed again (new Date and Valid-Until), in the
// transaction.
Result<void> stage_refreshed_repositories(FileSystem& files, Transaction& transaction, const Site& site,
                                          const RepositoryKeys& keys, const std::filesystem::path& work);

// Whether `program` is on PATH.
bool on_path(const std::string& program);

}  // namespace mirastel::release
