// Stands in for a release that cannot start on this computer (a library its distribution lacks):
// it exits with status 1 before it opens any window.

#include <cstdio>

// The AppImage assembly stamps the installation kind into this text, as into the program's own.
[[gnu::used]] static const char kKindMarker[] = "__MIRAS_BUNDLE_TYPE_VAR_UNP";

int main() {
    std::fputs("mirastel: error while loading shared libraries: a library this release needs\n", stderr);
    return 1;
}
