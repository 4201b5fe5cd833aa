/*
 * Gives the updater its file primitives, which report failure through return values or a log line.
 * A whole-file replacement runs in a fixed order: the bytes go to a uniquely named sibling, that
 * file is flushed and closed, it is renamed over the target, and the directory is flushed last.
 * Flushing data before the rename keeps a crash from leaving the new name on incomplete contents.
 */
#include "file_steps.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
    // randombytes_uniform gives an unbiased index from 0 to 61, so each character is equally
    // likely.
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
        // Only a taken name is worth another suffix; an error such as a missing parent would
        // repeat on every attempt.
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

PrivateDirectory::~PrivateDirectory() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor. A directory already gone is no error.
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
        // A short write advances the pointer: after 3 of 10 bytes, the next call gets the
        // remaining 7.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void sync_directory(const fs::path& dir) {
    // The parent path of a bare file name is empty and means the current directory.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        const int error = errno;
        log_line("could not flush " + dir.string() + ": " + os_error_text(error));
    }
}

Result<void> make_state_directory(const fs::path& state_dir) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) return fail_os(ec.value());
    ::chmod(state_dir.c_str(), 0700);
    return {};
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    // With a limit of 10, a 25-byte file yields 11 bytes, and a 4-byte file yields 4.
    std::string text(limit + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
}

Result<fs::path> write_part(const fs::path& path, std::span<const unsigned char> bytes) {
    // This process and a count: two threads of one process never share a name either.
    static std::atomic<unsigned> count{0};
    const fs::path part = path.string() + ".part." + std::to_string(::getpid()) + "." + std::to_string(count++);
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail_os(errno);
    auto written = write_all(fd.get(), bytes.data(), bytes.size());
    // A failed write skips this step, so its own error is the one reported.
    if (written && (::fsync(fd.get()) != 0 || fd.close() != 0)) written = fail_os(errno);
    if (!written) {
        ::unlink(part.c_str());
        return std::unexpected(written.error());
    }
    return part;
}

Result<void> replace_file(const fs::path& path, std::span<const unsigned char> bytes) {
    const auto part = write_part(path, bytes);
    if (!part) return std::unexpected(part.error());
    if (::rename(part->c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(part->c_str());
        return fail_os(error);
    }
    sync_directory(path.parent_path());
    return {};
}

}  // namespace mirastel::updater
