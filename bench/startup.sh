#!/usr/bin/env bash
# Start-up side by side: the program, the bare web view program and Chromium --app (see README.md).
# Installs Debian's chromium when it is missing, builds what the benchmark needs in the ci build
# tree and runs it under a private X server. Arguments go to startup_bench (--runs N,
# --settle-ms MS, --no-chromium).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ " $* " != *" --no-chromium "* ]] && ! command -v chromium >/dev/null; then
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends chromium
fi
cmake --preset ci -DMIRASTEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci --target startup_bench
xvfb-run -a -s "-screen 0 1400x1000x24 -noreset" build/ci/bench/startup_bench "$@"
