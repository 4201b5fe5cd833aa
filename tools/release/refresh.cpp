// `refresh`: the repositories' indexes signed again, as they are, before their Valid-Until.

#include <iostream>

#include "commands.hpp"
#include "repositories.hpp"
#include "transaction.hpp"

namespace mirastel::release {

namespace fs = std::filesystem;

int refresh(const Options& options, const Defaults&, FileSystem& files) {
    const Site site(options.site);
    const auto keyring_file = site.download() / "mirastel-archive-keyring.gpg";
    auto keyring = files.read_file(keyring_file);
    if (!keyring) return refuse("no repositories in " + site.root().string());
    WorkFolder work;
    auto keys = RepositoryKeys::open(options.repo_keys, work.path());
    if (!keys) return refuse(keys.error().message);
    if (auto trusted = (*keys)->check_trusted(*keyring, "the published keyring " + keyring_file.string()); !trusted)
        return refuse(trusted.error().message);

    auto lock = SiteLock::take(site.root());
    if (!lock) return refuse(lock.error().message);
    if (auto recovered = recover_interrupted(files, site.root()); !recovered) return refuse(recovered.error().message);
    Transaction transaction(files, site.root(), "refresh");
    const auto staged = [&]() -> Result<void> {
        if (auto begun = transaction.begin(); !begun) return begun;
        return stage_refreshed_repositories(files, transaction, site, **keys, work.path());
    }();
    if (!staged) {
        refuse(staged.error().message);
        for (const auto& line : transaction.abandon().left) refuse("left: " + line);
        return refuse("nothing changed");
    }
    if (const int status = apply_or_report(transaction, "nothing changed"); status != 0) return status;
    std::cout << "Signed the repositories of " << site.root().string() << " again, valid for " << kRepositoryValidDays
              << " days\n";
    return 0;
}

}  // namespace mirastel::release
