// `refresh`: what is published signed again, as it is, before it expires: the channels'
// manifests (a new serial and expiry) and the repositories' indexes (a new Date and Valid-Until).

#include <iostream>

#include "commands.hpp"
#include "repositories.hpp"
#include "transaction.hpp"

namespace mirastel::release {

namespace fs = std::filesystem;

// Signs again with whichever keys were given: update keys renew the channel manifests, repository
// keys renew the package indexes, and a kind without keys is left alone. Both kinds are opened
// before the site lock is taken, so a bad key or a wait for a passphrase does not hold the lock.
int refresh(const Options& options, const Defaults& defaults, FileSystem& files) {
    const Site site(options.site);
    if (!fs::is_directory(site.download())) return refuse("nothing is published in " + site.root().string());
    WorkFolder work;
    std::vector<UpdateKey> keys;
    if (!options.keys.empty()) {
        auto opened = open_update_keys(options.keys, options.pubkey.value_or(defaults.pubkey), work.path());
        if (!opened) return refuse(opened.error().message);
        keys = std::move(*opened);
    }
    std::unique_ptr<RepositoryKeys> repository_keys;
    const auto keyring_file = site.download() / "mirastel-archive-keyring.gpg";
    if (!options.repo_keys.empty()) {
        auto keyring = files.read_file(keyring_file);
        if (!keyring) return refuse("no repositories in " + site.root().string());
        auto opened = RepositoryKeys::open(options.repo_keys, work.path());
        if (!opened) return refuse(opened.error().message);
        repository_keys = std::move(*opened);
        // Machines already set up hold the published keyring, so a signing key outside it would
        // make them reject the refreshed indexes.
        if (auto trusted = repository_keys->check_trusted(*keyring, "the published keyring " + keyring_file.string());
            !trusted)
            return refuse(trusted.error().message);
    }

    auto lock = SiteLock::take(site.root());
    if (!lock) return refuse(lock.error().message);
    // Runs under the lock and before the new transaction begins, so that what is read and staged
    // below is the recovered site.
    if (auto recovered = recover_interrupted(files, site.root()); !recovered) return refuse(recovered.error().message);
    Transaction transaction(files, site.root(), "refresh");
    std::string manifests;
    // The steps sit in one lambda so that a failure in any of them reaches the single place below
    // that abandons the transaction.
    const auto staged = [&]() -> Result<void> {
        if (auto begun = transaction.begin(); !begun) return begun;
        if (repository_keys)
            if (auto signed_again =
                    stage_refreshed_repositories(files, transaction, site, *repository_keys, work.path());
                !signed_again)
                return signed_again;
        // With repository keys alone the work ends here, so a site without manifests is an error
        // only when update keys were given.
        if (keys.empty()) return {};
        for (const auto* channel : {kStable, kBeta}) {
            auto published = site.channel_manifest(files, channel);
            if (!published) return std::unexpected(published.error());
            // A channel that has no manifest yet is skipped; the check after the loop fails only
            // if both were.
            if (!*published) continue;
            auto serial = put_channel_manifest(files, transaction, channel, (*published)->json,
                                               serial_of((*published)->json), keys, options.valid_days, work.path());
            if (!serial) return std::unexpected(serial.error());
            manifests += std::string(manifests.empty() ? "" : ", ") + channel + "/ serial " + std::to_string(*serial);
        }
        if (manifests.empty()) return fail("no manifest under latest/ or beta/ in " + site.root().string());
        return {};
    }();
    if (!staged) {
        refuse(staged.error().message);
        // Abandoning reports what it could not remove, and each such path is shown before the
        // closing message.
        for (const auto& line : transaction.abandon().left) refuse("left: " + line);
        return refuse("nothing changed");
    }
    // The success lines below are printed only after the transaction was applied.
    if (const int status = apply_or_report(transaction, "nothing changed"); status != 0) return status;
    if (!manifests.empty())
        std::cout << "Signed the manifests of " << site.root().string() << " again (" << manifests << "), valid for "
                  << options.valid_days << " days\n";
    if (repository_keys)
        std::cout << "Signed the repositories of " << site.root().string() << " again, valid for "
                  << kRepositoryValidDays << " days\n";
    return 0;
}

}  // namespace mirastel::release
