#!/usr/bin/env bash
# A 256 MiB download side by side: the updater's HTTP client and the curl tool (see README.md).
# Builds the benchmark in the ci build tree and runs it. Arguments go to download_bench (--runs N,
# --mib M).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v curl >/dev/null || { echo "download.sh: needs curl (scripts/install-deps.sh)" >&2; exit 1; }
cmake --preset ci -DMIRASTEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci --target download_bench
build/ci/bench/download_bench "$@"
