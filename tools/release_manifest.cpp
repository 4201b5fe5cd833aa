// The JSON and version work of scripts/release.sh, done with the program's own version order
// and a JSON writer that escapes correctly.
//
//   release_manifest version TEXT [MANIFEST]
//       Prints the canonical form of the version TEXT. With MANIFEST (the release manifest now
//       under latest/), fails unless TEXT is newer than the manifest's version, in the order the
//       updater compares versions.
//   release_manifest write OUTPUT VERSION PUB_DATE NOTES_FILE|- [KEY URL SIGNATURE]...
//       Writes the manifest to OUTPUT. NOTES_FILE holds the notes as they are ("-": none, null);
//       SIGNATURE is the Base64 text of the .minisig file.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/rfc3339.hpp"
#include "support/semver.hpp"

namespace {

using mirastel::semver::Version;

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

int write_command(const std::vector<std::string>& args) {
    if (args.size() < 4 || (args.size() - 4) % 3 != 0)
        return fail("usage: write OUTPUT VERSION PUB_DATE NOTES_FILE|- [KEY URL SIGNATURE]...");
    const auto version = mirastel::semver::parse(args[1]);
    if (!version) return fail("\"" + args[1] + "\" is not a semantic version: " + version.error().message);
    if (!mirastel::rfc3339::parse(args[2])) return fail("\"" + args[2] + "\" is not an RFC 3339 date-time");

    nlohmann::ordered_json manifest;
    manifest["version"] = version->to_string();
    if (args[3] == "-") {
        manifest["notes"] = nullptr;
    } else {
        std::string notes;
        if (!read_file(args[3], notes)) return fail(args[3] + ": cannot read");
        manifest["notes"] = notes;
    }
    manifest["pub_date"] = args[2];
    auto& platforms = manifest["platforms"] = nlohmann::ordered_json::object();
    for (std::size_t i = 4; i < args.size(); i += 3) {
        platforms[args[i]] = {{"url", args[i + 1]}, {"signature", args[i + 2]}};
    }

    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    // Notes may hold any text; the writer escapes it, and bytes that are not UTF-8 are refused.
    try {
        out << manifest.dump(2) << "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("the manifest cannot be written: ") + e.what());
    }
    out.close();
    if (!out) return fail(args[0] + ": cannot write");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: release_manifest version|write ...");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "version") return version_command(args);
    if (command == "write") return write_command(args);
    return fail("unknown command " + command);
}
