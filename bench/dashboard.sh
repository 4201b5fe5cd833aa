#!/usr/bin/env bash
# The dashboard at 5,000 and 50,000 bookmarks against its floor and the sign-in view (see README.md). Builds
# what the benchmark needs in the ci build tree and runs it under a private X server. Arguments go
# to dashboard_bench (--runs N, --settle-ms MS, --bookmarks N,N,...).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset ci -DMIRASTEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci --target dashboard_bench
xvfb-run -a -s "-screen 0 1400x1000x24 -noreset" build/ci/bench/dashboard_bench "$@"
