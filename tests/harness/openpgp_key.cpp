#include "harness/openpgp_key.hpp"

#include <sstream>
#include <stdexcept>

#include "harness/command.hpp"

namespace mirastel::test {

namespace {

std::vector<std::string> gpg(const std::filesystem::path& home, std::vector<std::string> arguments) {
    std::vector<std::string> argv{"gpg", "--batch", "--quiet", "--homedir", home.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

OpenPgpKey::OpenPgpKey(const std::string& name) : m_dir("mirastel-openpgp") {
    const auto home = m_dir / "gnupg";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    // Ed25519: made at once, where an RSA key would wait for entropy.
    run_command_or_throw(
        gpg(home, {"--passphrase", "", "--quick-gen-key", name + " <test@example.org>", "ed25519", "sign", "never"}));
    const auto listing = run_command_or_throw(gpg(home, {"--list-secret-keys", "--with-colons"}));
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fpr:", 0) != 0) continue;
        m_fingerprint = line.substr(line.rfind(':', line.size() - 2) + 1);
        m_fingerprint.pop_back();
        break;
    }
    if (m_fingerprint.empty()) throw std::runtime_error("gpg made no key: " + listing);
    run_command_or_throw(gpg(home, {"--pinentry-mode", "loopback", "--passphrase", "", "--armor", "--output",
                                    secret_key_file().string(), "--export-secret-keys", m_fingerprint}));
    run_command_or_throw(gpg(home, {"--output", public_key_file().string(), "--export", m_fingerprint}));
    run_command_or_throw(
        gpg(home, {"--armor", "--output", armored_public_key_file().string(), "--export", m_fingerprint}));
}

OpenPgpKey::~OpenPgpKey() {
    run_command({"gpgconf", "--homedir", (m_dir / "gnupg").string(), "--kill", "gpg-agent"});
}

void OpenPgpKey::sign(const std::filesystem::path& file, const std::filesystem::path& output,
                      const std::string& how) const {
    run_command_or_throw(
        gpg(m_dir / "gnupg", {"--pinentry-mode", "loopback", "--passphrase", "", "--yes", "--local-user", m_fingerprint,
                              how, "--output", output.string(), file.string()}));
}

}  // namespace mirastel::test
