/*
 * Builds and signs the APT and DNF repositories of a release, and signs published ones again.
 * Repositories::check sorts the packages, opens the keys, tests that the packages trust them and
 * signs copies of the .rpm files; Repositories::stage then builds whole new trees from published
 * and new packages. Indexes are made and signed in the work folder first, and reach the site
 * through FileSystem and the caller's Transaction. RepositoryKeys holds the gpg home, fingerprints
 * and passphrase file that the signing steps share, so it has to be open before any of them.
 */
#include "repositories.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "readers.hpp"
#include "support/run_program.hpp"
#include "update_keys.hpp"

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;

// Relative to the root of an APT tree, so the same path serves the work folder, the published tree
// and the new one.
constexpr const char* kIndex = "dists/stable/main/binary-amd64";

// A file that cannot be opened reads as an empty string, with no error; where absence has a
// meaning of its own, callers test with fs::exists first.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Creates the parent folders and replaces an existing file. It is used for the work folder; files
// for the site are written through FileSystem instead.
void spill(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Runs a program; an error names it with its last line of output.
Result<std::string> run(const std::vector<std::string>& argv, const std::string& input = {},
                        const fs::path& directory = {}, const std::vector<std::string>& environment = {}) {
    auto output = run_program({argv, environment, input, directory.string()});
    if (!output) return fail(output.error().message);
    if (!output->ok()) return fail(argv[0] + " failed: " + output->last_line());
    return std::move(output->out);
}

// gpg with a throwaway keyring in the work folder, for reading keys.
std::vector<std::string> reader_gpg(const fs::path& work) {
    const auto home = work / "gnupg-read";
    // Callers with the same work folder share this home, so it is made once. gpg warns about a
    // home that others can enter, hence the owner-only permissions, and --no-autostart keeps it
    // from leaving an agent behind.
    if (!fs::exists(home)) {
        fs::create_directories(home);
        fs::permissions(home, fs::perms::owner_all);
    }
    return {"gpg", "--batch", "--quiet", "--no-autostart", "--homedir", home.string()};
}

std::vector<std::string> with(std::vector<std::string> command, const std::vector<std::string>& more) {
    command.insert(command.end(), more.begin(), more.end());
    return command;
}

Result<void> put_file(FileSystem& files, Transaction& transaction, const Site& site, const std::string& target,
                      const std::string& contents) {
    // Equal bytes add no step to the transaction, so a keyring that did not change between two
    // releases is not replaced. A target that cannot be read counts as different and is written.
    if (auto existing = files.read_file(site.root() / target); existing && *existing == contents) return {};
    auto path = transaction.put(target);
    if (!path) return std::unexpected(path.error());
    return files.write_file(*path, contents);
}

// `to` must already exist. The iterator reports a folder before what is in it, so a folder is made
// before the first file is written into it.
Result<void> copy_tree_in(FileSystem& files, const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const auto target = to / entry.path().lexically_relative(from);
        if (entry.is_directory()) {
            // identity serves as the test for existence: a folder already present in the target is
            // kept and filled.
            if (!files.identity(target))
                if (auto made = files.make_dir(target); !made) return made;
        } else if (auto copied = files.write_file(target, slurp(entry.path())); !copied) {
            return copied;
        }
    }
    return {};
}

// The files below `dir` (relative), that are regular files.
std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code error;
    // A missing folder gives an empty list, which is the normal case for the first release into a
    // repository.
    if (!fs::is_directory(dir, error)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir, error))
        if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(dir));
    // Directory order depends on the file system; sorting makes repeated runs handle the files in
    // the same order.
    std::ranges::sort(found);
    return found;
}

// Makes one level at a time below `base`, which must exist: for "pool/main" it makes base/pool,
// then base/pool/main. Levels already present are passed over, so calls for files in the same
// folder can repeat.
Result<void> make_dirs(FileSystem& files, const fs::path& base, const fs::path& relative) {
    auto dir = base;
    for (const auto& part : relative) {
        dir /= part;
        if (!files.identity(dir))
            if (auto made = files.make_dir(dir); !made) return made;
    }
    return {};
}

// DoByHash makes apt-ftparchive store copies of the indexes under by-hash/, and Acquire-By-Hash
// tells clients to fetch them there; stage_apt relies on both. ValidTime is in seconds, hence the
// factor 86400: 10 days would be 864000. Suite and Codename match the "stable" folder in kIndex.
std::vector<std::string> release_file_command(const fs::path& dists_stable) {
    return {"apt-ftparchive",
            "-o",
            "APT::FTPArchive::DoByHash=true",
            "-o",
            "APT::FTPArchive::Release::Acquire-By-Hash=yes",
            "-o",
            "APT::FTPArchive::Release::Origin=Mirastel",
            "-o",
            "APT::FTPArchive::Release::Label=Mirastel",
            "-o",
            "APT::FTPArchive::Release::Suite=stable",
            "-o",
            "APT::FTPArchive::Release::Codename=stable",
            "-o",
            "APT::FTPArchive::Release::Architectures=amd64",
            "-o",
            "APT::FTPArchive::Release::Components=main",
            "-o",
            "APT::FTPArchive::Release::Description=Mirastel desktop client",
            "-o",
            "APT::FTPArchive::Release::ValidTime=" + std::to_string(kRepositoryValidDays * 86400),
            "release",
            dists_stable.string()};
}

// Release, InRelease and Release.gpg of the indexes below `stage`/dists/stable.
Result<void> sign_release(const RepositoryKeys& keys, const fs::path& stage) {
    // The indexes must be complete before this runs, since apt-ftparchive hashes the files it
    // finds here. A later change to one of them would no longer match the signed checksums.
    const auto dists = stage / "dists/stable";
    auto release = run(release_file_command(dists));
    if (!release) return fail("apt-ftparchive could not write the Release file: " + release.error().message);
    // Written after apt-ftparchive ran: it would list a Release in the tree as an index.
    spill(dists / "Release", *release);
    // Both signatures are made over the same text in memory: InRelease carries it inside the
    // signature, and Release.gpg stands beside the plain Release file. They have to be renewed
    // together.
    auto clear = keys.sign(*release, {"--clearsign"});
    if (!clear) return std::unexpected(clear.error());
    spill(dists / "InRelease", *clear);
    auto detached = keys.sign(*release, {"--detach-sign", "--armor"});
    if (!detached) return std::unexpected(detached.error());
    spill(dists / "Release.gpg", *detached);
    return {};
}

}  // namespace

// Searches in PATH order and returns the first match, or nullopt when the last entry is used up.
// An empty entry, as in "/usr/bin::/bin", is skipped rather than read as the current folder.
std::optional<fs::path> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        const auto end = dirs.find(':');
        const fs::path dir(std::string(dirs.substr(0, end)));
        if (!dir.empty() && access((dir / program).c_str(), X_OK) == 0) return dir / program;
        if (end == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(end + 1);
    }
}

bool on_path(const std::string& program) {
    return find_on_path(program).has_value();
}

// Reads the keyring out of a package without installing it. An empty result covers another file
// type, a failed tool and a package without the keyring; check takes it as "registers no
// repository" when skipping, and check_trusted refuses it otherwise.
std::string package_repository_key(const fs::path& package) {
    const auto name = package.filename().string();
    if (name.ends_with(".deb")) {
        auto tar = run({"dpkg-deb", "--fsys-tarfile", package.string()});
        if (!tar) return {};
        return run({"tar", "-xO", "./usr/share/keyrings/mirastel-archive-keyring.gpg"}, *tar).value_or("");
    }
    if (name.ends_with(".rpm")) {
        // rpm2archive gives a gzip-compressed tar, hence -z here, while dpkg-deb gives a plain
        // one.
        auto archive = run({"rpm2archive", "-"}, slurp(package));
        if (!archive) return {};
        return run({"tar", "-xzO", "./etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel"}, *archive).value_or("");
    }
    return {};
}

// ---- Keys -------------------------------------------------------------------------------------

Result<std::unique_ptr<RepositoryKeys>> RepositoryKeys::open(const std::vector<std::string>& keys,
                                                             const fs::path& work) {
    std::unique_ptr<RepositoryKeys> result(new RepositoryKeys());
    result->m_work = work;
    // The count tells the two forms apart: 0 means key ids, and the full number means key files.
    // With two keys of which one is a file, the count 1 is neither 0 nor 2, and the mix is
    // refused, because all keys must sign from one gpg home.
    const auto files = std::ranges::count_if(keys, [](const std::string& key) { return fs::is_regular_file(key); });
    if (files != 0 && files != static_cast<long>(keys.size()))
        return fail("give every --repo-key as a key file, or every one as a key id");
    if (files > 0) {
        result->m_home = work / "gnupg";
        // Set before the first gpg call on this home, so that the destructor stops its agent even
        // when a later step returns an error.
        result->m_private = true;
        fs::create_directories(result->m_home);
        fs::permissions(result->m_home, fs::perms::owner_all);
        for (const auto& key : keys) {
            const auto listing = run(with(reader_gpg(work), {"--show-keys", "--with-colons", key}));
            const auto read = read_gpg_listing(listing.value_or(""));
            // A failed listing reads as empty text and so counts zero secret keys. A public key
            // file is refused the same way, and so is a file with several secret keys, where the
            // choice would be unclear.
            if (read.secret_keys != 1 || read.primary_fingerprints.empty())
                return fail(key + " is not a file with one OpenPGP secret key");
            (void)run({"gpg", "--batch", "--quiet", "--homedir", result->m_home.string(), "--pinentry-mode", "loopback",
                       "--passphrase", "", "--import", key});
            // The import itself is not tested here; a key that did not get in shows up when the
            // trial signature below fails.
            result->m_fingerprints.push_back(read.primary_fingerprints.front());
        }
    } else {
        const char* home = std::getenv("GNUPGHOME");
        const char* user_home = std::getenv("HOME");
        // Follows gpg's own choice of home, with an empty GNUPGHOME treated as unset. The path is
        // kept because later commands, rpmsign among them, are given it explicitly.
        result->m_home = home && *home ? fs::path(home) : fs::path(user_home ? user_home : "") / ".gnupg";
        for (const auto& key : keys) {
            const auto listing = run({"gpg", "--batch", "--quiet", "--homedir", result->m_home.string(),
                                      "--list-secret-keys", "--with-colons", "--", key});
            const auto read = read_gpg_listing(listing.value_or(""));
            if (read.primary_fingerprints.empty())
                return fail("no OpenPGP secret key " + key + " (a key file, or a key id in GNUPGHOME)");
            // From here on the key is named by its fingerprint, so a short or ambiguous id is
            // settled once. If the id matches several keys, the first one listed is used.
            result->m_fingerprints.push_back(read.primary_fingerprints.front());
        }
    }

    // The passphrase: none, REPO_KEY_PASSWORD, or a line of standard input.
    result->m_passphrase_file = work / "passphrase";
    const char* given = std::getenv("REPO_KEY_PASSWORD");
    // The passphrase travels in a file because two programs need it: gpg in sign_command, and the
    // gpg that rpmsign starts.
    const auto write_passphrase = [&](const std::string& text) {
        spill(result->m_passphrase_file, text);
        fs::permissions(result->m_passphrase_file, fs::perms::owner_read | fs::perms::owner_write);
    };
    // Without the variable the file is empty, which is enough for a key with no passphrase, so
    // such a key signs at once and nobody is asked.
    write_passphrase(given ? given : "");
    std::string names;
    for (const auto& key : keys) names += (names.empty() ? "" : " ") + key;
    // A trial signature is the test of the passphrase. All keys sign together, so one passphrase
    // has to fit them all. If the variable was set, there is no prompt and the second attempt
    // fails with the message below; if it was not, the line read replaces the empty passphrase
    // before that attempt.
    if (!result->sign("test\n", {"--sign"})) {
        if (!given) {
            const auto passphrase = read_secret_line("Passphrase of the repository key " + names + ": ");
            if (!passphrase) return fail("no passphrase for the repository key " + names + " on standard input");
            write_passphrase(*passphrase);
        }
        if (!result->sign("test\n", {"--sign"}))
            return fail("the repository key " + names + " does not sign (wrong passphrase?)");
    }
    return result;
}

RepositoryKeys::~RepositoryKeys() {
    // The private keyring's agent ends with the release (a key id's keyring is the person's own).
    if (m_private) (void)run_program({{"gpgconf", "--homedir", m_home.string(), "--kill", "gpg-agent"}, {}, {}, {}});
}

// Loopback mode with a passphrase file lets gpg sign without opening a prompt. The caller's
// arguments go last, since they choose the kind of signature.
std::vector<std::string> RepositoryKeys::sign_command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"gpg",       "--batch",           "--quiet",
                                     "--homedir", m_home.string(),     "--pinentry-mode",
                                     "loopback",  "--passphrase-file", m_passphrase_file.string()};
    // One --local-user per key makes gpg sign with all of them: keys A and B give two signatures
    // in one output, so a client that trusts either can verify it.
    for (const auto& fingerprint : m_fingerprints) command.insert(command.end(), {"--local-user", fingerprint});
    command.insert(command.end(), {"--digest-algo", "SHA256"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The text goes in on standard input and the signature comes back as output, so neither needs a
// file. `mode` selects the form: --clearsign, --detach-sign or --sign.
Result<std::string> RepositoryKeys::sign(const std::string& text, const std::vector<std::string>& mode) const {
    auto signed_text = run(sign_command(mode), text);
    if (!signed_text) return fail("gpg could not sign with the repository key: " + signed_text.error().message);
    return signed_text;
}

// Requires that every signing key is in `keyring`, not the reverse: with A and B in the keyring,
// signing with A passes, and signing with A and C is refused because of C. Fingerprints of primary
// keys are compared, the same kind that open stored.
Result<void> RepositoryKeys::check_trusted(const std::string& keyring, const std::string& what) const {
    const auto listing = run(with(reader_gpg(m_work), {"--show-keys", "--with-colons"}), keyring);
    const auto trusted = read_gpg_listing(listing.value_or("")).primary_fingerprints;
    // An empty or unreadable keyring ends here too, because a failed listing is read as empty
    // text.
    if (trusted.empty()) return fail(what + " carries no repository key");
    std::string named;
    for (const auto& fingerprint : trusted) named += fingerprint + " ";
    for (const auto& fingerprint : m_fingerprints)
        if (std::ranges::find(trusted, fingerprint) == trusted.end())
            return fail("the repository key " + fingerprint + " is not a key " + what + " was built to trust (" +
                        named + "from MIRASTEL_REPO_PUBKEY)");
    return {};
}

// ---- Checks -------------------------------------------------------------------------------------

Result<Repositories> Repositories::check(bool skip, const fs::path& work, const std::vector<std::string>& keys,
                                         const std::vector<fs::path>& packages) {
    // Prepares everything that can fail before the site is touched. Packages are sorted by
    // extension, and files of other types play no part in the repositories.
    Repositories result;
    result.m_work = work;
    for (const auto& package : packages) {
        if (package.extension() == ".deb") result.m_debs.push_back(package);
        if (package.extension() == ".rpm") result.m_rpms.push_back(package);
    }
    if (skip) {
        // Packages that register the repositories would point every machine at a repository that
        // does not exist, and break its apt-get update.
        for (const auto* list : {&result.m_debs, &result.m_rpms})
            for (const auto& package : *list)
                if (!package_repository_key(package).empty())
                    return fail(package.filename().string() +
                                " registers the package repositories, which --no-repositories leaves out: publish them "
                                "with --repo-key KEY, or build the packages with -DMIRASTEL_REPOSITORIES=OFF");
    }
    // Returns before any key is opened and with both lists empty, so there is nothing for stage to
    // add.
    if (skip || (result.m_debs.empty() && result.m_rpms.empty())) {
        result.m_debs.clear();
        result.m_rpms.clear();
        return result;
    }
    if (keys.empty())
        return fail(
            "the release holds a .deb or an .rpm: give --repo-key KEY for their repositories, or --no-repositories");
    // Tested before the keys are opened, so a missing tool is reported before anyone is asked for
    // a passphrase.
    for (const char* tool : {"gpg", "apt-ftparchive", "createrepo_c", "rpmsign", "rpm2archive"})
        if (!on_path(tool))
            return fail(std::string(tool) + " is missing (scripts/install-deps.sh --packaging installs it)");
    auto opened = RepositoryKeys::open(keys, work);
    if (!opened) return std::unexpected(opened.error());
    result.m_keys = std::move(*opened);

    // Every signing key must be one that every package trusts, or their updates would fail. The
    // keyring published for a manual set-up is the one the packages carry.
    const auto published = work / "gnupg-published";
    // A home apart from the reader's and the signing one, so that the export below holds just the
    // keys taken from the packages.
    fs::create_directories(published);
    fs::permissions(published, fs::perms::owner_all);
    const std::vector<std::string> published_gpg{"gpg",       "--batch",         "--quiet", "--no-autostart",
                                                 "--homedir", published.string()};
    for (const auto* list : {&result.m_debs, &result.m_rpms})
        for (const auto& package : *list) {
            // A package without a keyring gives an empty key here, which check_trusted refuses. So
            // once repositories are published, every .deb and .rpm of the release must register
            // them.
            const auto key = package_repository_key(package);
            if (auto trusted = result.m_keys->check_trusted(key, package.filename().string()); !trusted)
                return std::unexpected(trusted.error());
            (void)run(with(published_gpg, {"--import"}), key);
        }
    // The same keys in two forms, binary for the .gpg file and text for the .asc file that stage
    // publishes.
    result.m_keyring = run(with(published_gpg, {"--export"})).value_or("");
    result.m_armored_keyring = run(with(published_gpg, {"--export", "--armor"})).value_or("");

    // The .rpm files are signed here, with the first key, before minisign signs them: one file,
    // the same bytes in download/<version>/ and download/rpm/.
    fs::create_directories(work / "rpm");
    std::vector<fs::path> signed_rpms;
    for (const auto& package : result.m_rpms) {
        const auto copy = work / "rpm" / package.filename();
        fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
        // copy_file carries the permissions over, so a read-only package would give a copy that
        // rpmsign cannot write to. The caller's own file stays unsigned and unchanged.
        fs::permissions(copy, fs::perms(0644));
        const auto& keys_ = *result.m_keys;
        // Packages get a signature from the first key alone, while the repository metadata is
        // signed with all of them. The defines point rpmsign at the same gpg home and passphrase
        // file that sign_command uses.
        auto signed_rpm = run(
            {"rpmsign", "--addsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_path " + keys_.home().string(),
             "--define", "_gpg_name " + keys_.fingerprints().front(), "--define", "_gpg_digest_algo sha256", "--define",
             "_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase-file " +
                 keys_.passphrase_file().string(),
             copy.string()});
        if (!signed_rpm)
            return fail("rpmsign could not sign " + package.filename().string() + ": " + signed_rpm.error().message);
        signed_rpms.push_back(copy);
    }
    // From here the list names the signed copies. The file names are unchanged, which is what
    // stage_rpm uses to find them in the version folder.
    result.m_rpms = std::move(signed_rpms);
    return result;
}

// The version folder must be filled from this path. stage_rpm takes the bytes from that folder, so
// filling it with the original .rpm would put an unsigned package into the repository.
fs::path Repositories::package_to_publish(const fs::path& package) const {
    if (enabled() && package.extension() == ".rpm") return m_work / "rpm" / package.filename();
    return package;
}

// ---- Staging ------------------------------------------------------------------------------------

Result<void> Repositories::stage(FileSystem& files, Transaction& transaction, const Site& site,
                                 const fs::path& version_folder) {
    // The version folder must already hold the packages, since both repositories take the new
    // files from there. Everything goes into the caller's transaction, next to the release's other
    // changes.
    if (!enabled()) return {};
    if (!m_debs.empty())
        if (auto staged = stage_apt(files, transaction, site, version_folder); !staged) return staged;
    if (!m_rpms.empty())
        if (auto staged = stage_rpm(files, transaction, site, version_folder); !staged) return staged;
    if (auto put = put_file(files, transaction, site, "download/mirastel-archive-keyring.gpg", m_keyring); !put)
        return put;
    return put_file(files, transaction, site, "download/mirastel-archive-keyring.asc", m_armored_keyring);
}

// Builds a complete replacement for download/apt: gathers old and new packages, indexes and signs
// them in the work folder, then assembles the new tree. The published tree is only read.
Result<void> Repositories::stage_apt(FileSystem& files, Transaction& transaction, const Site& site,
                                     const fs::path& version_folder) {
    const auto apt = site.download() / "apt";
    const auto farm = m_work / "apt-pool";
    const auto work_stage = m_work / "apt";
    const fs::path pool_dir = "pool/main/m/mirastel";
    fs::create_directories(farm / pool_dir);
    fs::create_directories(work_stage / kIndex);
    // Where each pool file's bytes are: published ones in the site, new ones in the staged folder.
    std::map<fs::path, fs::path> pool;
    // Packages published earlier stay in the repository, so the new index lists them along with
    // the new ones.
    for (const auto& file : files_below(apt / "pool"))
        if (file.extension() == ".deb") pool[fs::path("pool") / file] = apt / "pool" / file;
    for (const auto& deb : m_debs) {
        const auto name = deb.filename();
        const auto published = apt / pool_dir / name;
        // Publishing the same bytes again is allowed. The name is then already a key of the map,
        // so the entry is replaced and the package still counts once in the check of records
        // below.
        if (fs::exists(published) && slurp(published) != slurp(version_folder / name))
            return fail(
                name.string() +
                " is already in the APT repository with other bytes: a published version is never published again");
        pool[pool_dir / name] = version_folder / name;
    }
    for (const auto& [relative, source] : pool) {
        fs::create_directories((farm / relative).parent_path());
        // Links give apt-ftparchive one folder laid out like the repository without copying the
        // packages. The links are new, so the work folder must not hold a pool from an earlier
        // run.
        fs::create_symlink(source, farm / relative);
    }
    // Run from inside the farm with a relative path, so that the index records "pool/main/..." and
    // clients resolve it against the repository's root.
    auto output = run_program({{"apt-ftparchive", "packages", "pool/main"}, {}, {}, farm.string()});
    // A successful exit is not enough, as a package could be missing from the output: three pool
    // files and two "Package: " records stop the release.
    if (!output || !output->ok() || package_records(output->out) != pool.size())
        return fail("apt-ftparchive could not index the pool: " +
                    (output ? output->last_line() : output.error().message));
    const auto index = work_stage / kIndex;
    spill(index / "Packages", output->out);
    // With -n, gzip leaves the name and time out of its header, so an unchanged index compresses
    // to the same bytes and keeps its checksum.
    auto gz = run({"gzip", "-9n"}, output->out);
    auto xz = run({"xz", "-c"}, output->out);
    if (!gz || !xz) return fail("cannot compress the APT index: " + (gz ? xz.error() : gz.error()).message);
    spill(index / "Packages.gz", *gz);
    spill(index / "Packages.xz", *xz);
    // Must follow the three spills above, because the Release file lists the checksums of what is
    // in the folder by now.
    if (auto signed_release = sign_release(*m_keys, work_stage); !signed_release) return signed_release;

    // The new tree: every package, the new indexes, and the index files under by-hash/ that this
    // Release or the replaced one names (a client holding the replaced InRelease still finds its
    // indexes); others are left out.
    auto target = transaction.put("download/apt");
    if (!target) return std::unexpected(target.error());
    if (auto made = files.make_dir(*target); !made) return made;
    // Linking where possible spares the space of a second copy of each package.
    for (const auto& [relative, source] : pool) {
        if (auto made = make_dirs(files, *target, relative.parent_path()); !made) return made;
        if (auto linked = files.link_or_copy(source, *target / relative); !linked) return linked;
    }
    if (auto made = make_dirs(files, *target, "dists"); !made) return made;
    if (auto copied = copy_tree_in(files, work_stage / "dists", *target / "dists"); !copied) return copied;
    // Files under by-hash/ are named by their own checksum, so the checksums in a Release file are
    // also the names to keep. An index replaced by this release is still named by the old Release
    // and stays; one from before that, named by neither, is dropped.
    std::set<std::string> keep;
    for (const auto& sum : release_checksums(slurp(work_stage / "dists/stable/Release"))) keep.insert(sum);
    // Absent on the first release, when there is no earlier index to carry over.
    if (fs::exists(apt / "dists/stable/Release"))
        for (const auto& sum : release_checksums(slurp(apt / "dists/stable/Release"))) keep.insert(sum);
    const auto by_hash = fs::path(kIndex) / "by-hash";
    for (const auto& file : files_below(apt / by_hash)) {
        const auto into = *target / by_hash / file;
        // Files of the new release were already copied with the dists tree, so one that both
        // releases name is not linked twice.
        if (!keep.contains(file.filename().string()) || files.identity(into)) continue;
        if (auto made = make_dirs(files, *target, by_hash / file.parent_path()); !made) return made;
        if (auto linked = files.link_or_copy(apt / by_hash / file, into); !linked) return linked;
    }
    return {};
}

// Does for DNF what stage_apt does for APT, with a flat folder of packages and repomd.xml as the
// signed file. Old packages stay listed, and the replacement is built whole beside the published
// tree.
Result<void> Repositories::stage_rpm(FileSystem& files, Transaction& transaction, const Site& site,
                                     const fs::path& version_folder) {
    const auto rpm = site.download() / "rpm";
    const auto farm = m_work / "rpm-pool";
    const auto work_stage = m_work / "rpm-repo";
    fs::create_directories(farm);
    fs::create_directories(work_stage);
    std::map<std::string, fs::path> pool;
    // Looks at the top level alone, which is where the packages lie; the metadata in repodata/ is
    // made anew.
    for (const auto& name : files.list_dir(rpm))
        if (name.ends_with(".rpm")) pool[name] = rpm / name;
    for (const auto& package : m_rpms) {
        const auto name = package.filename().string();
        // These are the signed bytes from the version folder, so the comparison includes the
        // package's signature.
        if (fs::exists(rpm / name) && slurp(rpm / name) != slurp(version_folder / name))
            return fail(
                name +
                " is already in the DNF repository with other bytes: a published version is never published again");
        pool[name] = version_folder / name;
    }
    // createrepo_c records paths relative to this folder. Since it is flat, a package is listed by
    // its bare name, which matches its place in the new tree.
    for (const auto& [name, source] : pool) fs::create_symlink(source, farm / name);
    auto made_repo = run({"createrepo_c", "--quiet", "--no-database", "--general-compress-type", "gz", "--outputdir",
                          work_stage.string(), farm.string()});
    if (!made_repo) return fail("createrepo_c failed: " + made_repo.error().message);
    // The signature covers these exact bytes, so repomd.xml must be copied into the new tree
    // unchanged.
    const auto repomd = slurp(work_stage / "repodata/repomd.xml");
    auto signature = m_keys->sign(repomd, {"--detach-sign", "--armor"});
    if (!signature) return std::unexpected(signature.error());
    spill(work_stage / "repodata/repomd.xml.asc", *signature);

    auto target = transaction.put("download/rpm");
    if (!target) return std::unexpected(target.error());
    if (auto made = files.make_dir(*target); !made) return made;
    for (const auto& [name, source] : pool)
        if (auto linked = files.link_or_copy(source, *target / name); !linked) return linked;
    if (auto made = files.make_dir(*target / "repodata"); !made) return made;
    if (auto copied = copy_tree_in(files, work_stage / "repodata", *target / "repodata"); !copied) return copied;
    // Metadata files the replaced repomd.xml names stay for clients that hold it.
    if (fs::exists(rpm / "repodata/repomd.xml"))
        for (const auto& location : repomd_locations(slurp(rpm / "repodata/repomd.xml"))) {
            // A location such as "repodata/x.xml.gz" is carried over. One that leads elsewhere,
            // for example "other/x.xml.gz", is not metadata of this folder and is passed over, as
            // is repomd.xml, which must be the new one.
            const fs::path relative(location);
            if (relative.parent_path() != "repodata" || relative.filename() == "repomd.xml") continue;
            // A name already in the new tree came from createrepo_c and is kept. A file that the
            // old repomd.xml names but that is gone from the site is no error.
            if (files.identity(*target / relative) || !fs::exists(rpm / relative)) continue;
            if (auto linked = files.link_or_copy(rpm / relative, *target / relative); !linked) return linked;
        }
    return {};
}

// Renews signatures without touching a package or an index. A repository that was not published is
// skipped, so a site may have either, both or neither.
Result<void> stage_refreshed_repositories(FileSystem& files, Transaction& transaction, const Site& site,
                                          const RepositoryKeys& keys, const fs::path& work) {
    const auto apt = site.download() / "apt";
    if (fs::exists(apt / "dists/stable/Release")) {
        const auto stage = work / "apt";
        fs::create_directories(stage / kIndex);
        // The published indexes are copied byte for byte into the work folder, so the new Release
        // lists the same checksums and the files already under by-hash/ remain right.
        for (const char* name : {"Packages", "Packages.gz", "Packages.xz"})
            if (fs::exists(apt / kIndex / name)) spill(stage / kIndex / name, slurp(apt / kIndex / name));
        if (auto signed_release = sign_release(keys, stage); !signed_release) return signed_release;
        // These three are all that goes back to the site; the by-hash copies made while signing
        // stay in the work folder.
        for (const char* name : {"Release.gpg", "Release", "InRelease"})
            if (auto put = put_file(files, transaction, site, std::string("download/apt/dists/stable/") + name,
                                    slurp(stage / "dists/stable" / name));
                !put)
                return put;
    }
    const auto repomd = site.download() / "rpm/repodata/repomd.xml";
    if (fs::exists(repomd)) {
        // repomd.xml stays as it is and gets a new detached signature, so the metadata files it
        // names stay valid too.
        auto signature = keys.sign(slurp(repomd), {"--detach-sign", "--armor"});
        if (!signature) return std::unexpected(signature.error());
        if (auto put = put_file(files, transaction, site, "download/rpm/repodata/repomd.xml.asc", *signature); !put)
            return put;
    }
    return {};
}

}  // namespace mirastel::release
