#include "harness/minisign_keys.hpp"

#include <sodium.h>

#include <atomic>
#include <vector>

#include "harness/command.hpp"

namespace mirastel::test {

std::string base64(const std::string& bytes) {
    std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return out.data();
}

MinisignKeys::MinisignKeys() : m_dir("mirastel-minisign") {
    run_command_or_throw(
        {"minisign", "-G", "-W", "-p", (m_dir / "key.pub").string(), "-s", (m_dir / "key.sec").string()});
    m_public_key_base64 = base64(read_file(m_dir / "key.pub"));
}

std::string MinisignKeys::signature_file(const std::string& contents, const std::string& trusted_comment,
                                         bool legacy) const {
    static std::atomic<int> counter{0};
    const auto file = m_dir / ("package-" + std::to_string(counter++));
    write_file(file, contents);
    std::vector<std::string> argv = {"minisign", "-S",          "-W", "-s",           (m_dir / "key.sec").string(),
                                     "-m",       file.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run_command_or_throw(argv);
    return read_file(file.string() + ".minisig");
}

std::string MinisignKeys::sign(const std::string& contents, const std::string& trusted_comment, bool legacy) const {
    return base64(signature_file(contents, trusted_comment, legacy));
}

}  // namespace mirastel::test
