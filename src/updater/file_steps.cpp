/*
 * Creates, fills and cleans up files on disk through POSIX calls. Creating a directory and writing
 * a buffer return their failure to the caller, while removal and flushing only log theirs. A
 * directory from make_private_directory stays on disk until a PrivateDirectory holding its path is
 * destroyed.
 */
#include "file_steps.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <system_error>

#include "support/raii.hpp"
#include "updater/install.hpp"

namespace mirastel::updater {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 65536;

std::string random_suffix() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // The uniform draw avoids the bias of a plain modulo; 62 characters in 6 places give about 57
    // billion suffixes.
    for (int i = 0; i < 6; ++i) suffix += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return suffix;
}

}  // namespace

void log_line(const std::string& text) {
    std::cerr << "updater: " << text << '\n';
}

std::expected<fs::path, int> make_private_directory(const fs::path& location) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path dir = location / (std::string(kTempDirPrefix) + random_suffix());
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        // Only a taken name is worth another draw; an error such as a missing parent would repeat
        // each time.
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

PrivateDirectory::~PrivateDirectory() {
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the destructor.
    fs::remove_all(m_path, ec);
    if (ec) log_line("could not remove " + m_path.string() + ": " + os_error_text(ec.value()));
}

Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // After 4 of 10 bytes, the next pass writes the remaining 6.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void sync_directory(const fs::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        log_line("could not flush " + dir.string() + ": " + os_error_text(error));
    }
}

}  // namespace mirastel::updater
