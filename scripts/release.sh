#!/usr/bin/env bash
# The publisher's entry to the release tool (tools/release, mirastel-release): builds it in the
# release build tree when it is not there, then runs it with the arguments given.
#
#   scripts/release.sh --key SECRET_KEY_FILE --site SITE_DIR [options] DIST_DIR
#   scripts/release.sh --site SITE_DIR --rollout N|--pause|--resume|--withdraw VERSION
#   scripts/release.sh refresh --site SITE_DIR --repo-key KEY [--repo-key KEY]
#
# See docs/releasing.md; `scripts/release.sh --help` lists the options.
# MIRASTEL_RELEASE_TOOL names a tool built elsewhere (the tests' build tree).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${MIRASTEL_RELEASE_TOOL:-}"
if [ -z "$tool" ]; then
  tool="$root/build/release/tools/release/mirastel-release"
  if [ ! -x "$tool" ]; then
    cmake --preset release -S "$root" >/dev/null
    cmake --build "$root/build/release" --target mirastel-release >/dev/null
  fi
fi
exec "$tool" "$@"
