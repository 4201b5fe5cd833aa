#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the desktop client need; with
# --tests also what the tests, the benchmarks and the checks of scripts/lint.sh need, and with
# --packaging what making and checking the packages needs. Both may be given.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Building and running (scripts/run.sh).
packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # window, web view, desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libdbus-1-dev
  # the access token in the desktop's keyring (Secret Service): headers only, the library is
  # opened at run time
  libsecret-1-dev
  # updater and support libraries (HTTP: libsoup above; libsodium and libarchive are linked
  # statically, libarchive with zlib)
  nlohmann-json3-dev libsodium-dev libarchive-dev zlib1g-dev libbrotli-dev
  # the icons rendered from the SVG drawing and the repository key's keyring files, made at build
  # time
  librsvg2-bin gpg gzip
  # the demo service to sign in to (tools/demo_service)
  libcpp-httplib-dev libssl-dev
  # a private X server when there is no display, and a font for the page
  xvfb xauth fonts-dejavu-core
)

# The tests and the checks (scripts/test.sh, scripts/lint.sh).
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-bin minisign openssl tar imagemagick
  # the download benchmark's comparison (bench/)
  curl
  # a real keyring daemon on the tests' private session bus, and its command-line client
  gnome-keyring libsecret-tools
  # the stand-in for the keyring's password prompter in those tests (gcr's mock prompter)
  libgcr-3-dev
  # real drags and key presses in the engine and process tests (XTest)
  libxtst-dev
  # the page's accessible tree read as a screen reader reads it: the accessibility bus and its
  # registry, and the desktop's Python client for it
  at-spi2-core python3-pyatspi
  # the checks of scripts/lint.sh: the formatter, the C++ checker (the first that reads C++23
  # with GCC 12's library) and the shell checker
  clang-format-14 clang-tidy-16 shellcheck
)

# The AppImage: our runtime (FUSE, squashfs and its compressors, linked statically), the image
# packer and the RPATH editor. The test preset builds the runtime too.
appimage_packages=(
  libsquashfuse-dev libfuse3-dev fuse3 squashfs-tools patchelf
  liblzma-dev libzstd-dev liblz4-dev liblzo2-dev
)

packaging_packages=(
  dpkg-dev fakeroot file rpm lintian rpmlint desktop-file-utils appstream
  # the APT and DNF repositories of a release, and their tests (Debian's dnf reads them)
  apt-utils createrepo-c gnupg dnf
)

for arg in "$@"; do
  case "$arg" in
    --tests)
      packages+=("${test_packages[@]}" "${appimage_packages[@]}")
      # eslint (scripts/lint.sh) and the page's own tests run on Node.js: Debian 12's Node.js 18
      # and npm, unless a Node.js is already installed (one from another source brings its own npm).
      if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        packages+=(nodejs npm)
      fi
      ;;
    --packaging) packages+=("${appimage_packages[@]}" "${packaging_packages[@]}") ;;
    *) echo "usage: install-deps.sh [--tests] [--packaging]" >&2; exit 2 ;;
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
