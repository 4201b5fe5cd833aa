#include "support/z85.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace mirastel {

std::optional<std::string> z85_encode(std::span<const unsigned char> data) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    if (data.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(data.size() / 4 * 5);
    for (size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                              (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
        char block[5];
        for (int k = 4; k >= 0; --k) {
            block[k] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

Result<std::string> random_z85(std::size_t byte_count) {
    std::vector<unsigned char> bytes(byte_count);
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        filled += static_cast<size_t>(n);
    }
    auto encoded = z85_encode(bytes);
    if (!encoded) return fail("the number of random bytes must be a multiple of 4");
    return *encoded;
}

}  // namespace mirastel
