#!/usr/bin/env bash
# Builds the release packages into OUTDIR (default dist/):
#   mirastel_<version>_amd64.deb, mirastel-<version>-1.x86_64.rpm and Mirastel-<version>-x86_64.AppImage
# Usage: scripts/package.sh [OUTDIR] [-- CMAKE_CONFIGURE_ARGUMENTS...]
# MIRASTEL_VERSION, when set, is the version of this build (a semantic version such as 0.3.0).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

outdir=dist
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  outdir=$1
  shift
fi
if [ $# -gt 0 ]; then
  if [ "$1" != "--" ]; then
    echo "usage: scripts/package.sh [OUTDIR] [-- CMAKE_CONFIGURE_ARGUMENTS...]" >&2
    exit 2
  fi
  shift
fi
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

scripts/install-deps.sh --packaging

# The generator packagers use by default, at the optimisation level Debian builds with. The cache is made anew each time, so that options of
# an earlier run (another update key, say) never leak into this one; the objects are reused.
build=$top/build/package
rm -f "$build/CMakeCache.txt"
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DMIRASTEL_BUILD_TESTS=OFF \
  -DMIRASTEL_APPIMAGE=ON "$@"
cmake --build "$build" -j"$(nproc)"

rm -rf "$build/cpack"
(cd "$build" && cpack -B "$build/cpack")
# The AppImage, from a stripped install tree of the same install rules (packaging/appimage).
rm -f "$build"/Mirastel-*-x86_64.AppImage
cmake --build "$build" --target appimage
for file in "$build"/cpack/*.deb "$build"/cpack/*.rpm "$build"/Mirastel-*-x86_64.AppImage; do
  cp -f "$file" "$outdir/"
  echo "wrote $outdir/$(basename "$file") ($(stat -c %s "$file") bytes)"
done
