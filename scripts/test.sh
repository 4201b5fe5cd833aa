#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, process-level tests and the tests in the real
# web engine, all under a private X server; then builds the packages as a distribution would and
# checks them, installing the .deb for real.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --packaging
cmake --preset ci
cmake --build --preset ci -j"$(nproc)"

# -noreset: the server stays up between tests instead of resetting when the last one leaves.
xvfb=(xvfb-run -a -s "-screen 0 1400x1000x24 -noreset")
"${xvfb[@]}" ctest --preset ci -j2 -LE "packages|install"

# The packages, made with the generator packagers use. They ask the install test's loopback
# download site for updates; everything else is as released.
packages_site_port=47652
packages_dir=$PWD/build/ci-packages
scripts/package.sh "$packages_dir" -- \
  "-DMIRASTEL_UPDATE_ENDPOINT=https://127.0.0.1:$packages_site_port/download/latest/update-{{target}}-{{arch}}.json"
MIRASTEL_PACKAGES_DIR=$packages_dir MIRASTEL_PACKAGES_SITE_PORT=$packages_site_port \
  "${xvfb[@]}" ctest --preset ci -L "packages|install"

# --- Benchmarks (bench/README.md) -------------------------------------------------------------
# Built and run once with a small N and short pauses, only so that they keep working: nothing
# here checks a number. They run after the windowed suites, so they have the X display to
# themselves. Chromium is left out here (it would be a large download on every run).
cmake --preset ci -DMIRASTEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci -j"$(nproc)" --target startup_bench dashboard_bench
"${xvfb[@]}" sh -c \
  'build/ci/bench/startup_bench --runs 1 --settle-ms 100 --no-chromium &&
   build/ci/bench/dashboard_bench --runs 1 --settle-ms 100 --bookmarks 50'
