/*
 * Opens minisign secret keys, signs texts with them and splits the resulting signatures, leaving
 * the cryptography to the minisign program and the updater's verifier. `open_update_keys` comes
 * first: it turns secret key files into the `UpdateKey` values, passwords included, that
 * `sign_text` later takes. `sign_text` passes each key to `minisign_file`, checks the result and
 * joins the signature files; `signature_blocks` takes such a joined text apart again. Intermediate
 * files go into the caller's `work` folder and stay there.
 */
#include "update_keys.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "encoding.hpp"
#include "readers.hpp"
#include "support/run_program.hpp"
#include "updater/minisign.hpp"

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives the same empty text as an empty one, so callers notice only
// when they parse or verify the result.
std::string read_text(const fs::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

std::string slurp(const fs::path& path) {
    return read_text(path);
}

// The newline ends the password line minisign reads; a key without a password gets no input.
std::string password_input(const UpdateKey& key) {
    return key.password ? *key.password + "\n" : std::string();
}

}  // namespace

std::optional<std::string> read_secret_line(const std::string& prompt) {
    const bool terminal = isatty(0) == 1;
    termios saved{};
    if (terminal) {
        std::cerr << prompt << std::flush;
        tcgetattr(0, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &quiet);
    }
    // Byte by byte: what follows the line stays for the next reader.
    std::string line;
    // Tells end of input before any byte (no value) from an empty line (an empty string). A last
    // line without a newline still counts.
    bool got = false;
    char c = 0;
    while (read(0, &c, 1) == 1) {
        got = true;
        if (c == '\n') break;
        line += c;
    }
    // With echo off the person's own Enter was not shown, so the line break is printed here.
    if (terminal) {
        tcsetattr(0, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!got) return std::nullopt;
    // A line ending in CRLF must not leave its CR in the password.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

Result<std::vector<UpdateKey>> open_update_keys(const std::vector<fs::path>& secret_files, const fs::path& pubkey_file,
                                                const fs::path& work) {
    const auto trusted = trusted_key_lines(read_text(pubkey_file));
    if (!trusted) return fail(pubkey_file.string() + ": " + trusted.error().message);
    // One password serves all protected keys: from the environment, or else asked for at the first
    // protected key and reused for the rest.
    std::optional<std::string> password;
    if (const char* given = std::getenv("MINISIGN_PASSWORD")) password = given;
    std::vector<UpdateKey> keys;
    for (const auto& secret : secret_files) {
        const auto is_protected = secret_key_is_protected(read_text(secret));
        if (!is_protected) return fail(secret.string() + ": " + is_protected.error().message);
        UpdateKey key{secret, std::nullopt, {}};
        if (*is_protected) {
            if (!password) password = read_secret_line("Password of " + secret.string() + ": ");
            if (!password) return fail("no password for " + secret.string() + " on standard input");
            key.password = password;
        }
        // Keys are added only once accepted, so the size is the current index: key-0.pub, then
        // key-1.pub.
        const auto pub = work / ("key-" + std::to_string(keys.size()) + ".pub");
        // `-R` recreates the public key from the secret one, which for a protected key also proves
        // the password.
        const auto derived =
            run_program({{"minisign", "-R", "-s", secret.string(), "-p", pub.string()}, {}, password_input(key), {}});
        if (!derived) return fail(derived.error().message);
        if (!derived->ok()) return fail("minisign could not read " + secret.string() + ": " + derived->last_line());
        const auto own = public_key_line(read_text(pub));
        if (!own) return fail("minisign could not read " + secret.string() + ": " + own.error().message);
        if (std::ranges::find(*trusted, *own) == trusted->end())
            return fail("signatures of " + secret.string() + " do not verify against the public key " +
                        pubkey_file.string() + " that the program was built with: its public key is not on that list");
        // Rebuilt with a fixed comment line, so the text depends only on the key itself.
        key.pubkey = base64("untrusted comment: minisign public key\n" + *own + "\n");
        keys.push_back(std::move(key));
    }
    return keys;
}

Result<void> minisign_file(const UpdateKey& key, const fs::path& file, const fs::path& signature,
                           const std::string& trusted_comment) {
    const auto signed_file = run_program({{"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(), "-x",
                                           signature.string(), "-t", trusted_comment},
                                          {},
                                          password_input(key),
                                          {}});
    if (!signed_file) return fail(signed_file.error().message);
    if (!signed_file->ok())
        return fail("minisign could not sign " + file.filename().string() + ": " + signed_file->last_line());
    return {};
}

// Eight lines give two blocks; a ninth would give a third, incomplete block.
std::vector<std::string> signature_blocks(std::string_view signatures) {
    std::vector<std::string> blocks;
    std::string block;
    int lines = 0;
    while (!signatures.empty()) {
        const auto end = signatures.find('\n');
        // The newline stays in the line, so each block encodes the exact bytes of its file.
        const auto line = signatures.substr(0, end == std::string_view::npos ? signatures.size() : end + 1);
        block += line;
        signatures.remove_prefix(line.size());
        if (++lines == 4) {
            blocks.push_back(base64(block));
            block.clear();
            lines = 0;
        }
    }
    if (!block.empty()) blocks.push_back(base64(block));
    return blocks;
}

Result<std::string> sign_text(const std::vector<UpdateKey>& keys, const std::string& text, const std::string& file_name,
                              const fs::path& work) {
    // Numbers the files across calls, so that texts signed in one folder do not overwrite each
    // other: signed-1, with signed-1.0.minisig from the first key.
    static int counter = 0;
    const auto file = work / ("signed-" + std::to_string(++counter));
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) return fail("cannot write " + file.string());
        std::fwrite(text.data(), 1, text.size(), out);
        // Closing flushes the buffered bytes, which minisign then reads by file name.
        std::fclose(out);
    }
    std::string signatures;
    // Taken once, so every key's trusted comment carries the same time.
    const auto timestamp = std::to_string(std::time(nullptr));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto signature = fs::path(file.string() + "." + std::to_string(i) + ".minisig");
        if (auto made = minisign_file(keys[i], file, signature, "timestamp:" + timestamp + "\tfile:" + file_name);
            !made)
            return std::unexpected(made.error());
        auto block = slurp(signature);
        // Without a final newline the next signature would continue this one's last line and upset
        // the four-line count in `signature_blocks`.
        if (!block.ends_with('\n')) block += '\n';
        // Checked as an installed copy checks it: over the exact bytes, with the key it trusts.
        const auto verified =
            updater::verify_package({reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                                    {keys[i].pubkey, base64(block), "", false});
        if (!verified)
            return fail("the signature of " + file_name + " by " + keys[i].secret_file.string() +
                        " does not verify: " + verified.error().message);
        signatures += block;
    }
    return signatures;
}

}  // namespace mirastel::release
