#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and run the desktop client; with
# --packaging also what making and checking the packages needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # window, web view, desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libdbus-1-dev
  # the access token in the desktop's keyring (Secret Service)
  libsecret-1-dev
  # updater and support libraries (HTTP: libsoup above; libsodium is linked statically)
  nlohmann-json3-dev libsodium-dev libarchive-dev libbrotli-dev
  # packaging: icons rendered from the SVG drawing; the repository key's keyring files (gpg)
  librsvg2-bin gpg
  # checks without a build (scripts/lint.sh)
  clang-format-14
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
  xvfb xauth dbus dbus-bin minisign openssl tar gzip imagemagick fonts-dejavu-core
  # the download benchmark's comparison (bench/)
  curl
  # a real keyring daemon on the tests' private session bus, and its command-line client
  gnome-keyring libsecret-tools
  # the stand-in for the keyring's password prompter in those tests (gcr's mock prompter)
  libgcr-3-dev
  # real drags in the engine tests (pointer moved through XTest)
  libxtst-dev
  # the page's accessible tree read as a screen reader reads it: the accessibility bus and its
  # registry, and the desktop's Python client for it
  at-spi2-core python3-pyatspi
  # the AppImage: our runtime (FUSE, squashfs and its compressors, linked statically), the image
  # packer and the RPATH editor
  libsquashfuse-dev libfuse3-dev fuse3 squashfs-tools patchelf
  zlib1g-dev liblzma-dev libzstd-dev liblz4-dev liblzo2-dev
)

packaging_packages=(
  dpkg-dev fakeroot file rpm lintian rpmlint desktop-file-utils appstream
  # the APT and DNF repositories of a release, and their tests (Debian's dnf reads them)
  apt-utils createrepo-c gnupg dnf
)
# The script checker of scripts/lint.sh (eslint, installed with npm): Debian 12's Node.js 18 and
# npm, unless a Node.js is already installed (one from another source brings its own npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

for arg in "$@"; do
  case "$arg" in
    --packaging) packages+=("${packaging_packages[@]}") ;;
    *) echo "usage: install-deps.sh [--packaging]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
