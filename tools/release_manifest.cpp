// The JSON and version work of scripts/release.sh, done with the program's own version order
// and a JSON writer that escapes correctly.
//
//   release_manifest version TEXT [MANIFEST]
//       Prints the canonical form of the version TEXT. With MANIFEST (the release manifest now
//       under latest/), fails unless TEXT is newer than the manifest's version, in the order the
//       updater compares versions.
//   release_manifest write [--rollout N] [--withdrawn-from MANIFEST]... OUTPUT VERSION PUB_DATE
//                          NOTES_FILE|- [KEY URL SIGNATURE]...
//       Writes the manifest to OUTPUT. NOTES_FILE holds the notes as they are ("-": none, null);
//       SIGNATURE is the Base64 text of the .minisig file. --rollout stages the release to N % of
//       installations; the `withdrawn` lists of the given manifests are carried over.
//   release_manifest amend MANIFEST OUTPUT VERSION rollout N|pause|resume
//       Writes MANIFEST with its rollout changed to OUTPUT. Exit status 3 when MANIFEST does not
//       offer VERSION.
//   release_manifest withdraw MANIFEST OUTPUT VERSION DOWNLOAD_DIR BASE_URL [--stable]
//       Writes MANIFEST with VERSION added to its `withdrawn` list to OUTPUT. When MANIFEST offers
//       VERSION, it offers instead the newest version published in DOWNLOAD_DIR that is not
//       withdrawn (with --stable, not a pre-release): the manifest kept in its folder, or one
//       made from the signatures there, with addresses under BASE_URL.
//   release_manifest version-of MANIFEST
//       Prints the version MANIFEST offers.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/rfc3339.hpp"
#include "support/semver.hpp"

namespace {

using mirastel::semver::Version;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Exit statuses the release script tells apart from a failure.
constexpr int kNotThisVersion = 3;

int fail(const std::string& message) {
    std::cerr << "release_manifest: " << message << "\n";
    return 1;
}

bool read_file(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    contents = buffer.str();
    return !in.bad();
}

std::optional<Json> read_json(const std::string& path) {
    std::string text;
    if (!read_file(path, text)) return std::nullopt;
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

// The version a manifest offers.
std::optional<Version> offered_version(const Json& manifest) {
    const auto it = manifest.find("version");
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    auto version = mirastel::semver::parse_lenient(it->get<std::string>());
    if (!version) return std::nullopt;
    return *version;
}

// Writes the whole manifest, or fails; bytes that are not UTF-8 are refused by the writer.
int write_json(const std::string& path, const Json& manifest) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    try {
        out << manifest.dump(2) << "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("the manifest cannot be written: ") + e.what());
    }
    out.close();
    if (!out) return fail(path + ": cannot write");
    return 0;
}

// The `withdrawn` list of a manifest, canonical versions in order.
std::vector<std::string> withdrawn_of(const Json& manifest) {
    std::vector<std::string> list;
    const auto it = manifest.find("withdrawn");
    if (it == manifest.end() || !it->is_array()) return list;
    for (const auto& entry : *it)
        if (entry.is_string())
            if (auto version = mirastel::semver::parse_lenient(entry.get<std::string>()))
                list.push_back(version->to_string());
    return list;
}

void add_withdrawn(Json& manifest, const std::string& version) {
    auto list = withdrawn_of(manifest);
    if (std::find(list.begin(), list.end(), version) == list.end()) list.push_back(version);
    if (!list.empty()) manifest["withdrawn"] = list;
}

int version_command(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return fail("usage: version TEXT [MANIFEST]");
    const auto version = mirastel::semver::parse(args[0]);
    if (!version) return fail("\"" + args[0] + "\" is not a semantic version: " + version.error().message);
    if (args.size() == 2) {
        std::string text;
        if (!read_file(args[1], text)) return fail(args[1] + ": cannot read");
        const auto manifest = nlohmann::json::parse(text, nullptr, false);
        if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
            return fail(args[1] + ": not a release manifest with a version");
        const auto published = mirastel::semver::parse_lenient(manifest["version"].get<std::string>());
        if (!published) return fail(args[1] + ": its version cannot be read: " + published.error().message);
        if (mirastel::semver::compare(*version, *published) <= 0)
            return fail("version " + version->to_string() + " is not newer than " + published->to_string() +
                        ", the version already published under latest/");
    }
    std::cout << version->to_string() << "\n";
    return 0;
}

int write_command(std::vector<std::string> args) {
    std::optional<unsigned> rollout;
    std::vector<std::string> withdrawn;
    while (!args.empty() && args[0].starts_with("--")) {
        if (args.size() < 2) return fail("usage: " + args[0] + " needs a value");
        if (args[0] == "--rollout") {
            const auto& text = args[1];
            if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(text) > 100)
                return fail("the rollout must be a whole number from 0 to 100, got \"" + text + "\"");
            rollout = static_cast<unsigned>(std::stoul(text));
        } else if (args[0] == "--withdrawn-from") {
            if (const auto manifest = read_json(args[1]))
                for (auto& version : withdrawn_of(*manifest)) withdrawn.push_back(std::move(version));
        } else {
            return fail("unknown option " + args[0]);
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 4 || (args.size() - 4) % 3 != 0)
        return fail("usage: write OUTPUT VERSION PUB_DATE NOTES_FILE|- [KEY URL SIGNATURE]...");
    const auto version = mirastel::semver::parse(args[1]);
    if (!version) return fail("\"" + args[1] + "\" is not a semantic version: " + version.error().message);
    if (!mirastel::rfc3339::parse(args[2])) return fail("\"" + args[2] + "\" is not an RFC 3339 date-time");

    Json manifest;
    manifest["version"] = version->to_string();
    if (args[3] == "-") {
        manifest["notes"] = nullptr;
    } else {
        std::string notes;
        if (!read_file(args[3], notes)) return fail(args[3] + ": cannot read");
        manifest["notes"] = notes;
    }
    manifest["pub_date"] = args[2];
    auto& platforms = manifest["platforms"] = Json::object();
    for (std::size_t i = 4; i < args.size(); i += 3) {
        platforms[args[i]] = {{"url", args[i + 1]}, {"signature", args[i + 2]}};
    }
    if (rollout && *rollout < 100) manifest["rollout"] = {{"percent", *rollout}};
    for (const auto& entry : withdrawn) add_withdrawn(manifest, entry);
    return write_json(args[0], manifest);
}

int amend_command(const std::vector<std::string>& args) {
    if (args.size() < 4 || (args[3] == "rollout") != (args.size() == 5))
        return fail("usage: amend MANIFEST OUTPUT VERSION rollout N|pause|resume");
    auto manifest = read_json(args[0]);
    if (!manifest) return fail(args[0] + ": not a release manifest");
    const auto version = mirastel::semver::parse_lenient(args[2]);
    if (!version) return fail("\"" + args[2] + "\" is not a semantic version: " + version.error().message);
    const auto offered = offered_version(*manifest);
    if (!offered || mirastel::semver::compare(*offered, *version) != 0) return kNotThisVersion;

    Json rollout =
        manifest->contains("rollout") && (*manifest)["rollout"].is_object() ? (*manifest)["rollout"] : Json::object();
    if (args[3] == "rollout") {
        const auto& text = args[4];
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) > 100)
            return fail("the rollout must be a whole number from 0 to 100, got \"" + text + "\"");
        rollout["percent"] = std::stoul(text);
    } else if (args[3] == "pause") {
        rollout["paused"] = true;
    } else if (args[3] == "resume") {
        rollout.erase("paused");
    } else {
        return fail("unknown change " + args[3]);
    }
    if (rollout.contains("percent") && rollout["percent"] == 100) rollout.erase("percent");
    if (rollout.empty())
        manifest->erase("rollout");
    else
        (*manifest)["rollout"] = rollout;
    return write_json(args[1], *manifest);
}

// The manifest of a published version: the one kept in its folder, or one made from the
// signatures there (releases published before the folder kept one).
std::optional<Json> published_manifest(const fs::path& folder, const std::string& version,
                                       const std::string& base_url) {
    if (auto kept = read_json((folder / "release.json").string())) return kept;
    Json manifest;
    manifest["version"] = version;
    manifest["notes"] = nullptr;
    Json platforms = Json::object();
    const std::pair<const char*, const char*> kinds[] = {
        {".AppImage", "linux-x86_64-appimage"}, {".deb", "linux-x86_64-deb"}, {".rpm", "linux-x86_64-rpm"}};
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        for (const auto& [suffix, key] : kinds) {
            if (!name.ends_with(suffix)) continue;
            std::string signature;
            if (!read_file(entry.path().string() + ".minisig", signature)) continue;
            static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string encoded;
            for (std::size_t i = 0; i < signature.size(); i += 3) {
                const auto byte = [&](std::size_t at) {
                    return at < signature.size() ? static_cast<unsigned char>(signature[at]) : 0u;
                };
                const unsigned chunk = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
                encoded += kAlphabet[(chunk >> 18) & 63];
                encoded += kAlphabet[(chunk >> 12) & 63];
                encoded += i + 1 < signature.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
                encoded += i + 2 < signature.size() ? kAlphabet[chunk & 63] : '=';
            }
            platforms[key] = {{"url", base_url + "/download/" + version + "/" + name}, {"signature", encoded}};
        }
    }
    if (platforms.empty()) return std::nullopt;
    manifest["platforms"] = platforms;
    return manifest;
}

int withdraw_command(const std::vector<std::string>& args) {
    if (args.size() < 5 || args.size() > 6 || (args.size() == 6 && args[5] != "--stable"))
        return fail("usage: withdraw MANIFEST OUTPUT VERSION DOWNLOAD_DIR BASE_URL [--stable]");
    auto manifest = read_json(args[0]);
    if (!manifest) return fail(args[0] + ": not a release manifest");
    const auto version = mirastel::semver::parse_lenient(args[2]);
    if (!version) return fail("\"" + args[2] + "\" is not a semantic version: " + version.error().message);
    const bool stable_only = args.size() == 6;
    add_withdrawn(*manifest, version->to_string());
    const auto offered = offered_version(*manifest);
    if (offered && mirastel::semver::compare(*offered, *version) == 0) {
        // The newest published version that is not withdrawn takes its place.
        const auto withdrawn = withdrawn_of(*manifest);
        std::optional<Version> best;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(args[3], error)) {
            if (!entry.is_directory()) continue;
            const auto candidate = mirastel::semver::parse(entry.path().filename().string());
            if (!candidate || (stable_only && !candidate->pre.empty())) continue;
            if (std::find(withdrawn.begin(), withdrawn.end(), candidate->to_string()) != withdrawn.end()) continue;
            if (!best || mirastel::semver::compare(*candidate, *best) > 0) best = *candidate;
        }
        std::optional<Json> replacement;
        if (best) replacement = published_manifest(fs::path(args[3]) / best->to_string(), best->to_string(), args[4]);
        if (!replacement)
            return fail("no other published version can be offered in place of " + version->to_string() + " under " +
                        fs::path(args[0]).parent_path().filename().string() + "/");
        for (const char* member : {"version", "notes", "pub_date", "platforms", "url", "signature"}) {
            manifest->erase(member);
            if (replacement->contains(member)) (*manifest)[member] = (*replacement)[member];
        }
        manifest->erase("rollout");
        // Members in the usual order: the offered release first, release control last.
        Json ordered;
        for (const char* member : {"version", "notes", "pub_date", "platforms", "url", "signature"})
            if (manifest->contains(member)) ordered[member] = (*manifest)[member];
        for (const auto& [key, value] : manifest->items())
            if (!ordered.contains(key)) ordered[key] = value;
        *manifest = std::move(ordered);
    }
    return write_json(args[1], *manifest);
}

int version_of_command(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("usage: version-of MANIFEST");
    const auto manifest = read_json(args[0]);
    const auto version = manifest ? offered_version(*manifest) : std::nullopt;
    if (!version) return fail(args[0] + ": not a release manifest with a version");
    std::cout << version->to_string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: release_manifest version|write|amend|withdraw|version-of ...");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "version") return version_command(args);
    if (command == "write") return write_command(args);
    if (command == "amend") return amend_command(args);
    if (command == "withdraw") return withdraw_command(args);
    if (command == "version-of") return version_of_command(args);
    return fail("unknown command " + command);
}
