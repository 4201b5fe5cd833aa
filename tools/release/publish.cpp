// Publishing a release: every input is checked, the packages signed and verified, with nothing
// written to the site; then, under the site's lock, the version is checked again and the
// release goes in as one transaction: its folder, the repositories, the screenshot, and last
// the channels' manifests.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "commands.hpp"
#include "encoding.hpp"
#include "repositories.hpp"
#include "transaction.hpp"
#include "update_keys.hpp"
#include "updater/minisign.hpp"

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;

// One package found in DIST_DIR; its version is compared with the others' before anything is
// signed.
struct Package {
    fs::path file;
    std::string key;      // the manifest's platform key
    std::string version;  // from the name, "~" read as "-"
};

// Reads a whole file into memory. It reports no error: a file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Undoes the spelling of the system packages: 0.3.0~rc.1 becomes 0.3.0-rc.1, which then equals the
// version in the AppImage's name.
std::string tilde_to_dash(std::string text) {
    std::ranges::replace(text, '~', '-');
    return text;
}

// The packages of DIST_DIR by their names: Mirastel-<version>-x86_64.AppImage,
// mirastel_<version>_amd64.deb, mirastel-<version>-<release>.x86_64.rpm. The system packages
// write a pre-release with "~" (0.3.0~rc.1), which sorts before the release in their package
// managers; the version itself has "-".
Result<std::vector<Package>> find_packages(const fs::path& dist) {
    std::vector<Package> packages;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dist)) names.push_back(entry.path().filename().string());
    // A folder is listed in no fixed order; sorting makes the outcome the same from run to run.
    std::ranges::sort(names);
    // The size must be greater than both parts together, so a name with an empty version does not
    // match and the substr lengths below stay above zero.
    const auto between = [](const std::string& name, std::string_view prefix, std::string_view suffix) {
        return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
    };
    // The order of the kinds decides which package comes first, and publish takes the version from
    // that one when --version is not given.
    for (const auto& kind : {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm"}) {
        for (const auto& name : names) {
            std::string version;
            const std::string key = kind;
            if (key == "linux-x86_64-appimage" && between(name, "Mirastel-", "-x86_64.AppImage"))
                version = name.substr(9, name.size() - 9 - 16);
            else if (key == "linux-x86_64-deb" && between(name, "mirastel_", "_amd64.deb"))
                version = tilde_to_dash(name.substr(9, name.size() - 9 - 10));
            else if (key == "linux-x86_64-rpm" && between(name, "mirastel-", ".x86_64.rpm")) {
                // The lengths are those of the prefix and suffix: mirastel-0.3.0~rc.1-1.x86_64.rpm
                // leaves 0.3.0~rc.1-1. The last dash then parts the version from the package
                // release, giving 0.3.0~rc.1.
                const auto stem = name.substr(9, name.size() - 9 - 11);
                const auto dash = stem.rfind('-');
                if (dash == std::string::npos || dash == 0) continue;
                version = tilde_to_dash(stem.substr(0, dash));
            } else {
                continue;
            }
            // Two builds of one kind, say two .deb files of different versions, stop the run
            // rather than leaving the choice to chance.
            if (std::ranges::any_of(packages, [&](const Package& p) { return p.key == key; }))
                return fail("more than one package for " + key + " in " + dist.string());
            packages.push_back({dist / name, key, version});
        }
    }
    if (packages.empty())
        return fail("no packages in " + dist.string() +
                    " (Mirastel-<version>-x86_64.AppImage, mirastel_<version>_amd64.deb, "
                    "mirastel-<version>-<release>.x86_64.rpm)");
    for (const auto& package : packages)
        if (access(package.file.c_str(), R_OK) != 0) return fail("cannot read " + package.file.string());
    return packages;
}

// Refuses a version that is not newer than the one a channel offers, or that has a folder.
Result<void> check_newer(FileSystem& files, const Site& site, const semver::Version& version, bool beta) {
    for (const auto* channel : {kStable, kBeta}) {
        // A stable release is not held against beta/, which may already be ahead: 0.3.0 can go out
        // while beta/ offers 0.4.0-rc.1. A beta release must be newer than both.
        if (channel == std::string(kBeta) && !beta) continue;
        auto published = site.channel_manifest(files, channel);
        if (!published) return std::unexpected(published.error());
        // An equal version is refused as well. A pre-release sorts before its release, so
        // 0.3.0-rc.2 is refused once latest/ offers 0.3.0.
        if (*published && semver::compare(version, (*published)->manifest.version) <= 0)
            return fail("version " + version.to_string() + " is not newer than " +
                        (*published)->manifest.version.to_string() + ", the version already published under " +
                        channel + "/");
    }
    // Even a version that no channel offers now, such as a withdrawn one, keeps its folder, and
    // its number cannot be used again.
    if (files.identity(site.download() / version.to_string()))
        return fail((site.download() / version.to_string()).string() + " already exists");
    return {};
}

// The folders of the site made by this run, to remove when it fails.
class MadeFolders {
public:
    Result<void> make(const fs::path& dir) {
        std::vector<fs::path> missing;
        // Walks up to the first folder that exists and puts each missing one in front, so parents
        // are made first: with /srv there, /srv/a/b gives /srv/a, then /srv/a/b. A relative path
        // ends at the empty parent.
        for (auto at = dir; !at.empty() && !fs::exists(at); at = at.parent_path()) missing.insert(missing.begin(), at);
        for (const auto& folder : missing) {
            if (mkdir(folder.c_str(), 0755) != 0) {
                // Someone else made it since the look above. It is not recorded, so this run will
                // not remove it.
                if (errno == EEXIST && fs::is_directory(folder)) continue;
                return fail("cannot make the folder " + folder.string());
            }
            // main's umask of 077 would leave the folder at 0700, which a web server under another
            // account could not read.
            chmod(folder.c_str(), 0755);
            m_made.push_back(folder);
        }
        return {};
    }
    // Call it once the release is in place: the destructor then has nothing to remove.
    void keep() { m_made.clear(); }
    ~MadeFolders() {
        // Children go before their parents. rmdir takes empty folders alone, so a folder that has
        // gained contents stays.
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) rmdir(it->c_str());
    }

private:
    std::vector<fs::path> m_made;
};

}  // namespace

// Runs in two halves. The first checks the input and signs in the work folder; the second takes
// the lock, checks the site again, stages the changes in a transaction and applies it. An early
// return needs no cleanup of its own: the folders made for the site are removed by their guard,
// and a failure while staging abandons the transaction. Returns 0 when published, otherwise the
// status of the refusal or of the failed apply.
int publish(const Options& options, const Defaults& defaults, FileSystem& files) {
    const auto base_url = check_base_url(options.base_url);
    if (!base_url) return refuse(base_url.error().message);
    const auto pubkey = options.pubkey.value_or(defaults.pubkey);
    for (const auto& key : options.keys)
        if (!fs::is_regular_file(key)) return refuse("no secret key file " + key.string());
    if (!fs::is_regular_file(pubkey)) return refuse("no public key file " + pubkey.string());
    const fs::path dist = options.operand;
    if (!fs::is_directory(dist)) return refuse("no folder " + dist.string());
    if (!fs::is_regular_file(defaults.screenshot)) return refuse("no screenshot " + defaults.screenshot.string());
    if (fs::exists(options.site) && !fs::is_directory(options.site))
        return refuse(options.site.string() + " is not a folder");
    const Site site(options.site);
    WorkFolder work;

    // An interrupted run is finished or undone before anything is read from the site.
    if (fs::exists(work_dir_of(site.root()))) {
        // This lock lives to the end of the block, so the slow signing below runs without it; it
        // is taken again before the site is changed.
        auto lock = SiteLock::take(site.root());
        if (!lock) return refuse(lock.error().message);
        if (auto recovered = recover_interrupted(files, site.root()); !recovered)
            return refuse(recovered.error().message);
    }

    auto packages = find_packages(dist);
    if (!packages) return refuse(packages.error().message);
    // --version renames nothing: it states the version that the packages must already have.
    // Without it the first package sets the version for the others.
    const auto wanted = options.version.value_or(packages->front().version);
    for (const auto& package : *packages)
        if (package.version != wanted)
            return refuse("packages of different versions: " + package.file.filename().string() + " is " +
                          package.version + ", expected " + wanted);
    // The text from a file name becomes part of folder names and addresses below, so it has to
    // parse as a version first.
    const auto version = semver::parse(wanted);
    if (!version)
        return refuse("\"" + wanted + "\" is not a semantic version: " + version.error().message +
                      "; nothing published");
    std::string channel = options.channel;
    // A pre-release is for the beta channel only.
    if (!version->pre.empty()) {
        // An explicit stable is refused rather than changed silently; with no channel given, a
        // pre-release goes to beta.
        if (channel == "stable")
            return refuse(version->to_string() + " is a pre-release: it is published to the beta channel only");
        channel = "beta";
    }
    if (channel.empty()) channel = "stable";
    const bool beta = channel == "beta";
    // Done before the signing so that a version that cannot go out fails early. The answer may be
    // out of date by the time the lock is held, hence the second call there.
    if (auto newer = check_newer(files, site, *version, beta); !newer)
        return refuse(newer.error().message + "; nothing published");

    auto keys = open_update_keys(options.keys, pubkey, work.path());
    if (!keys) return refuse(keys.error().message);
    std::vector<fs::path> files_in_dist;
    for (const auto& package : *packages) files_in_dist.push_back(package.file);
    auto repositories = Repositories::check(options.no_repositories, work.path(), options.repo_keys, files_in_dist);
    if (!repositories) return refuse(repositories.error().message);

    // Every package signed, and its signature verified as an installed copy verifies it.
    const auto timestamp = std::to_string(std::time(nullptr));
    const auto pub_date = utc_text(std::time(nullptr));
    // The first --key signs the packages, while the manifests get the whole list. parse_options
    // refuses a publish without a key, so one was given.
    const auto& signing_key = keys->front();
    fs::create_directories(work.path() / "signed");
    // The members are filled by position, so this must follow the order in NewRelease. The
    // packages start empty and are added by the loop below.
    NewRelease release{*version, options.notes, pub_date, {}, options.rollout};
    std::map<std::string, std::string> signed_files;  // name → bytes, for the version folder
    for (const auto& package : *packages) {
        const auto name = package.file.filename().string();
        const auto copy = work.path() / "signed" / name;
        // The bytes come from package_to_publish, but the published name stays the one in
        // DIST_DIR.
        fs::copy_file(repositories->package_to_publish(package.file), copy, fs::copy_options::overwrite_existing);
        const auto signature = work.path() / "signed" / (name + ".minisig");
        if (auto signed_package =
                minisign_file(signing_key, copy, signature,
                              "timestamp:" + timestamp + "\tfile:" + name + "\tversion:" + version->to_string());
            !signed_package)
            return refuse(signed_package.error().message);
        // Read once and kept: the signature check, the size, the hash and the file written to the
        // site all use these same bytes, so they cannot disagree.
        auto bytes = slurp(copy);
        auto signature_text = slurp(signature);
        const auto signature_base64 = base64(signature_text);
        const auto verified =
            updater::verify_package({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                                    {signing_key.pubkey, signature_base64, version->to_string(), true});
        if (!verified)
            return refuse("signatures of " + signing_key.secret_file.string() +
                          " do not verify against the public key " + pubkey.string() +
                          " that the program was built with");
        release.packages.push_back({package.key, *base_url + "/download/" + version->to_string() + "/" + name,
                                    signature_base64, bytes.size(), sha256_hex(bytes)});
        signed_files[name] = std::move(bytes);
        signed_files[name + ".minisig"] = std::move(signature_text);
    }

    // ---- Under the site's lock ----
    MadeFolders made;
    // The site may be new. From here on, a return before keep() removes the folders made by this
    // call, as far as they are empty.
    if (auto made_site = made.make(site.root()); !made_site) return refuse(made_site.error().message);
    auto lock = SiteLock::take(site.root());
    if (!lock) return refuse(lock.error().message);
    // A run that broke off after the first look, while this one was signing, is dealt with here,
    // before the channels are read.
    if (auto recovered = recover_interrupted(files, site.root()); !recovered) return refuse(recovered.error().message);
    // Checked again: another run may have published or withdrawn since the first check.
    if (auto newer = check_newer(files, site, *version, beta); !newer)
        return refuse(newer.error().message + "; nothing published");
    // The union of both channels' lists, stable first: 0.1.0 in latest/ with 0.1.0 and 0.2.0-rc.1
    // in beta/ gives 0.1.0, 0.2.0-rc.1. A withdrawal recorded in one channel thus reaches each
    // channel written now.
    std::vector<std::string> withdrawn;
    std::optional<ChannelManifest> beta_manifest;
    std::map<std::string, std::uint64_t> serials;  // of the channels' manifests now
    for (const auto* name : {kStable, kBeta}) {
        auto published = site.channel_manifest(files, name);
        if (!published) return refuse(published.error().message + "; nothing published");
        // A channel without a manifest gets no entry in serials and adds no withdrawn versions.
        if (!*published) continue;
        serials[name] = serial_of((*published)->json);
        for (auto& entry : withdrawn_of((*published)->json))
            if (std::ranges::find(withdrawn, entry) == withdrawn.end()) withdrawn.push_back(entry);
        // Moved out last, after the serial and the withdrawn list have been read from it.
        if (name == std::string(kBeta)) beta_manifest = std::move(**published);
    }
    // beta/ only for a beta release; latest/ for a stable one, and beta/ as well unless the beta
    // there is newer.
    std::vector<std::string> targets;
    if (beta) {
        targets = {kBeta};
    } else {
        targets = {kStable};
        // Publishing 0.3.0 replaces 0.3.0-rc.2 or 0.2.0 in beta/, but leaves 0.4.0-rc.1 alone.
        if (!beta_manifest || semver::compare(*version, beta_manifest->manifest.version) > 0) targets.push_back(kBeta);
    }
    const auto manifest = release_manifest(release, withdrawn);
    const auto text = manifest_text(manifest);
    // Read back as every installed copy reads it, each package verified against its entry.
    {
        // The count is compared too, so an entry that the updater's reader passes over stops the
        // run instead of going missing for users of that package.
        const auto read = read_back(text);
        if (!read || read->version != *version || !read->platforms ||
            read->platforms->size() != release.packages.size())
            return refuse("the manifest written does not read back as " + version->to_string() +
                          (read ? std::string() : ": " + read.error().message) + "; nothing published");
        for (const auto& [key, entry] : *read->platforms) {
            // The part after the last slash is the file name, which is the key the bytes were
            // stored under in signed_files.
            const auto name = entry.url.substr(entry.url.rfind('/') + 1);
            const auto& bytes = signed_files[name];
            if (auto verified =
                    updater::verify_package({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                                            {signing_key.pubkey, entry.signature, read->version.to_string(), true});
                !verified)
                return refuse("the manifest's entry " + key + " does not verify: " + verified.error().message +
                              "; nothing published");
        }
    }
    // A copy, so that the channel list goes into release.json and not into the manifests served;
    // read_record takes it out again.
    auto record = manifest;
    record[kChannelsMember] = targets;

    Transaction transaction(files, site.root(), "publication of " + version->to_string());
    // Collects the steps in one function so that a failure in any of them, returned as an error,
    // leads to the single abandon below.
    const auto staged = [&]() -> Result<void> {
        if (auto begun = transaction.begin(); !begun) return begun;
        // Files are written at the path that put returns, not at their final name; the final names
        // change when the transaction is applied.
        auto folder = transaction.put("download/" + version->to_string());
        if (!folder) return std::unexpected(folder.error());
        if (auto made_folder = files.make_dir(*folder); !made_folder) return made_folder;
        for (const auto& [name, bytes] : signed_files)
            if (auto written = files.write_file(*folder / name, bytes); !written) return written;
        // The release's own record, for a withdrawal of a later release to fall back to.
        if (auto written = files.write_file(*folder / "release.json", manifest_text(record)); !written) return written;
        // Runs once the version folder holds its packages, and is given that folder.
        if (auto staged_repositories = repositories->stage(files, transaction, site, *folder); !staged_repositories)
            return staged_repositories;
        // The screenshot, before the manifests make the release public.
        const auto picture = slurp(defaults.screenshot);
        // An unchanged picture is left out of the transaction. A failed read, as on a site that
        // has none yet, counts as changed.
        if (auto current = files.read_file(site.download() / "screenshot.png"); !current || *current != picture) {
            auto path = transaction.put("download/screenshot.png");
            if (!path) return std::unexpected(path.error());
            if (auto written = files.write_file(*path, picture); !written) return written;
        }
        // Each target gets the same manifest with its own current serial to go on from: with
        // latest/ at 7 and beta/ at 12, the calls get 7 and 12. A channel that had no manifest has
        // no entry, and the map then supplies 0.
        for (const auto& target : targets)
            if (auto put = put_channel_manifest(files, transaction, target, manifest, serials[target], *keys,
                                                options.valid_days, work.path());
                !put)
                return std::unexpected(put.error());
        return {};
    }();
    const auto nothing_published = "nothing published; what this run wrote to " + site.root().string() + " was removed";
    if (!staged) {
        refuse(staged.error().message);
        // The cause is reported before the cleanup, and what the cleanup had to leave behind is
        // listed after it, so the person running the tool can remove it.
        const auto report = transaction.abandon();
        for (const auto& line : report.left) refuse("left: " + line);
        return refuse(nothing_published);
    }
    if (const int status = apply_or_report(transaction, nothing_published); status != 0) return status;
    // Must come after the apply has succeeded: before that, a failed run still has to take its new
    // folders away.
    made.keep();
    std::string written;
    for (const auto& target : targets) written += " " + target + "/" + kManifestName;
    std::cout << "Published " << version->to_string() << ": " << site.download().string() << "/" << version->to_string()
              << "/ and" << written << "\n";
    return 0;
}

}  // namespace mirastel::release
