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
