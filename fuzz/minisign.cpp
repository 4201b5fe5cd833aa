// Verifies a package against a key and a signature, all three taken from the input:
//   line 1: Base64 of the public-key file
//   line 2: Base64 of the signature file
//   line 3: the version the update endpoint announced
//   the rest: the package bytes
// Each input is verified with and without the demand for a signed version.

#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_input.hpp"
#include "updater/minisign.hpp"

namespace {

std::string_view take_line(std::string_view& rest) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirastel;
    const std::string input = fuzz::read_input(argc, argv);
    std::string_view rest = input;
    updater::SignatureCheck check;
    check.pubkey = take_line(rest);
    check.signature = take_line(rest);
    check.offered_version = take_line(rest);
    const std::span package(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());

    check.require_signed_version = false;
    const bool accepted = updater::verify_package(package, check).has_value();
    check.require_signed_version = true;
    const bool accepted_strictly = updater::verify_package(package, check).has_value();
    // Demanding a signed version can only refuse more, never accept more.
    if (accepted_strictly && !accepted) std::abort();
    return 0;
}
