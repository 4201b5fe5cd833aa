// Stands in for a newer release in the end-to-end update test: a small program that, when the
// updated installation restarts into it, writes the arguments it was started with to the file
// named by MIRASTEL_E2E_MARKER, one per line, and exits.

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    const char* path = std::getenv("MIRASTEL_E2E_MARKER");
    if (!path) return 2;
    std::ofstream out(path);
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    return out ? 0 : 1;
}
