#!/usr/bin/env bash
# Sets up, builds and starts the program, with the demo service on loopback to sign in to.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"

port="${MIRASTEL_DEMO_PORT:-8790}"
build/release/tools/demo_service/mirastel-demo-service "$port" &
demo=$!
trap 'kill "$demo" 2>/dev/null || true' EXIT
sleep 1
# A demo service that could not start (its port in use) has said why: nothing to sign in to.
if ! kill -0 "$demo" 2>/dev/null; then
  wait "$demo" || exit $?
  exit 1
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the program under Xvfb (nothing will be visible)." >&2
  xvfb-run -a build/release/src/mirastel
else
  build/release/src/mirastel
fi
