// Installs the input as an update package over a stand-in program in a private directory made
// for this run; every temporary location the installer may try is inside that directory too,
// so nothing outside it is touched, and the directory is removed afterwards.
//
// An input that starts with "z" is compressed with gzip (without its first byte) before it is
// installed, so that mutations reach the tar reader rather than failing the gzip check; any
// other input is installed as it is.

#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> gzip(std::string_view data) {
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<unsigned char> out(deflateBound(&stream, data.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirastel;
    const std::string input = fuzz::read_input(argc, argv);
    std::vector<unsigned char> package;
    if (!input.empty() && input[0] == 'z')
        package = gzip(std::string_view(input).substr(1));
    else
        package.assign(input.begin(), input.end());

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mirastel-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 2;
    const fs::path dir = pattern;
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);

    const fs::path program = dir / "app" / "program.AppImage";
    fs::create_directory(dir / "app");
    std::ofstream(program) << "old program";
    fs::permissions(program, fs::perms::owner_all);

    updater::InstallRequest request;
    request.file_to_replace = program;
    const auto installed = updater::install_update(package, request);
    // Whatever happened, the program's path holds a complete program: the old or a new one.
    if (!fs::is_regular_file(program)) std::abort();

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
