// Stands in for a release that cannot start on this computer (a library its distribution lacks):
// it exits with status 1 before it opens any window.

#include <cstdio>

int main() {
    std::fputs("mirastel: error while loading shared libraries: a library this release needs\n", stderr);
    return 1;
}
