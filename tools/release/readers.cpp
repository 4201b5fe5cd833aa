/*
 * Text parsers that turn key files, gpg listings and repository indexes into plain values; they
 * take text already read and run no program. The three key readers return a Result and refuse
 * malformed input, while the listing and index readers pass over lines they do not know and return
 * what they found, which may be nothing. fields_of splits both gpg records and Release lines, and
 * trusted_key_lines hands the text of a .pub file, given directly or decoded from Base64, to
 * public_key_line.
 */
#include "readers.hpp"

#include <algorithm>

#include "updater/minisign.hpp"

namespace mirastel::release {
namespace {

// Empty fields are kept so that positions stay fixed: "a::b" gives "a", "" and "b". An empty line
// still gives one empty field, which is why read_gpg_listing can read fields[0] without a check.
// The views point into the caller's text.
std::vector<std::string_view> fields_of(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto end = line.find(separator);
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) return fields;
        line.remove_prefix(end + 1);
    }
}

bool is_hex(std::string_view text) {
    return !text.empty() &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<bool> secret_key_is_protected(std::string_view key_file) {
    const auto lines = updater::split_lines(key_file);
    if (lines.size() < 2) return fail("not a minisign secret key");
    auto bytes = updater::decode_base64(lines[1]);
    if (!bytes || bytes->size() < 4 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("not a minisign secret key");
    // Bytes 2 and 3 decide: "Sc" means a password, two zero bytes mean none, and another value is
    // refused rather than taken for either.
    if ((*bytes)[2] == 'S' && (*bytes)[3] == 'c') return true;
    if ((*bytes)[2] == 0 && (*bytes)[3] == 0) return false;
    return fail("not a minisign secret key");
}

Result<std::string> public_key_line(std::string_view pub_file) {
    const auto lines = updater::split_lines(pub_file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment")) return fail("not a minisign public key");
    auto bytes = updater::decode_base64(lines[1]);
    if (!bytes || bytes->size() != 42) return fail("not a minisign public key");
    return std::string(lines[1]);
}

Result<std::vector<std::string>> trusted_key_lines(std::string_view list_file) {
    if (list_file.starts_with("untrusted comment")) {
        auto line = public_key_line(list_file);
        if (!line) return std::unexpected(line.error());
        return std::vector<std::string>{*line};
    }
    std::vector<std::string> lines;
    // An entry decodes to the text of a whole .pub file, so public_key_line reads it in turn. Its
    // result owns the string and outlives the decoded bytes of this round.
    for (const auto text : updater::split_key_list(list_file)) {
        auto bytes = updater::decode_base64(text);
        auto line = bytes
                        ? public_key_line(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                        : Result<std::string>(std::unexpected(bytes.error()));
        if (!line) return fail("\"" + std::string(text) + "\" is not the Base64 of a minisign public key");
        lines.push_back(*line);
    }
    if (lines.empty()) return fail("neither a minisign public key nor the Base64 of one or more");
    return lines;
}

GpgListing read_gpg_listing(std::string_view colons) {
    GpgListing listing;
    // Set by a key record and cleared by the first "fpr" after it, so the records pub, fpr, sub,
    // fpr give one fingerprint and leave out the subkey's.
    bool primary = false;
    for (const auto line : updater::split_lines(colons)) {
        const auto fields = fields_of(line, ':');
        const auto type = fields[0];
        if (type == "pub" || type == "sec") {
            primary = true;
            if (type == "sec") ++listing.secret_keys;
        } else if (type == "fpr" && primary) {
            if (fields.size() > 9 && !fields[9].empty()) listing.primary_fingerprints.emplace_back(fields[9]);
            primary = false;
        } else if (type == "sub" || type == "ssb") {
            primary = false;
        }
    }
    return listing;
}

std::vector<std::string> release_checksums(std::string_view release) {
    std::vector<std::string> sums;
    bool in_section = false;
    for (const auto line : updater::split_lines(release)) {
        if (!line.starts_with(' ')) {
            // The heading must be the whole line. Another unindented line, such as a "Date:"
            // field, closes the section, so indented lines below it are not taken for checksums.
            in_section = line == "MD5Sum:" || line == "SHA1:" || line == "SHA256:" || line == "SHA512:";
            continue;
        }
        if (!in_section) continue;
        // " <checksum> <size> <name>"
        std::vector<std::string_view> words;
        for (const auto word : fields_of(line, ' '))
            if (!word.empty()) words.push_back(word);
        if (words.size() == 3 && is_hex(words[0])) sums.emplace_back(words[0]);
    }
    return sums;
}

// stage_apt compares this count with the number of pool files to notice a package that was not
// indexed.
std::size_t package_records(std::string_view packages) {
    return static_cast<std::size_t>(std::ranges::count_if(
        updater::split_lines(packages), [](std::string_view line) { return line.starts_with("Package: "); }));
}

std::vector<std::string> repomd_locations(std::string_view repomd) {
    std::vector<std::string> names;
    constexpr std::string_view open = "<location";
    for (auto at = repomd.find(open); at != std::string_view::npos; at = repomd.find(open, at + 1)) {
        const auto end = repomd.find('>', at);
        if (end == std::string_view::npos) break;
        const auto element = repomd.substr(at, end - at);
        const auto href = element.find("href=\"");
        if (href == std::string_view::npos) continue;
        // Skips the six characters of href=" to reach the value, which runs to the next quote
        // inside the same tag.
        const auto start = href + 6;
        const auto close = element.find('"', start);
        if (close == std::string_view::npos) continue;
        names.emplace_back(element.substr(start, close - start));
    }
    return names;
}

}  // namespace mirastel::release
