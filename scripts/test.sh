#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, process-level tests and the tests in the real
# web engine, all under a private X server.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci -j"$(nproc)"
# -noreset: the server stays up between tests instead of resetting when the last one leaves.
xvfb-run -a -s "-screen 0 1400x1000x24 -noreset" ctest --preset ci -j2

# --- Benchmarks (bench/README.md) -------------------------------------------------------------
# Built and run once with a small N and short pauses, only so that they keep working: nothing
# here checks a number. They run after the windowed suites, so they have the X display to
# themselves. Chromium is left out here (it would be a large download on every run).
cmake --preset ci -DMIRASTEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci -j"$(nproc)" --target startup_bench dashboard_bench
xvfb-run -a -s "-screen 0 1400x1000x24 -noreset" sh -c \
  'build/ci/bench/startup_bench --runs 1 --settle-ms 100 --no-chromium &&
   build/ci/bench/dashboard_bench --runs 1 --settle-ms 100 --bookmarks 50'
