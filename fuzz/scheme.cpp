// Answers the input as a request address of the app-local scheme.

#include <cstdlib>

#include "fuzz_input.hpp"
#include "host/app_scheme.hpp"

int main(int argc, char** argv) {
    using namespace mirastel;
    const std::string uri = fuzz::read_input(argc, argv);
    const auto answer = host::answer_asset_request(uri);
    // A name that matches no file still gets the page, so every request is answered with a file.
    if (answer.status != 200 || answer.content_type.empty()) std::abort();
    return 0;
}
