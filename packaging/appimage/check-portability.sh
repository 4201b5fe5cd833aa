#!/usr/bin/env bash
# Checks that an AppImage starts on every distribution the README names:
#
#   packaging/appimage/check-portability.sh [--libraries LIST] APPIMAGE|APPDIR [RUNTIME]
#
# (An AppDir, with the runtime beside it, is what build-appimage.sh checks before packing it.)
#
# It bundles no shared library: no file in it is a shared library (a name with ".so", or an ELF
# file with a SONAME), and no ELF file has an RPATH or RUNPATH that could lead the dynamic linker
# to one. Every ELF file in it (the runtime at its head, the program) must
#  - need no C library symbol version newer than the oldest named distribution's (GLIBC_2.35,
#    Ubuntu 22.04), and no C++ library version newer than its libstdc++ (GLIBCXX_3.4.30,
#    CXXABI_1.3.13, GCC 12);
#  - need (NEEDED) only libraries named in LIST (packaging/appimage/system-libraries.txt: what
#    WebKitGTK 4.1, GTK 3 and glibc bring, which the named distributions all provide under that
#    exact name).
# Prints one line per broken rule, naming the file and the library or version, and exits 1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

max_glibc=2.35
max_glibcxx=3.4.30
max_cxxabi=1.3.13

list="$here/system-libraries.txt"
if [ "${1:-}" = "--libraries" ]; then
  list="${2:?}"
  shift 2
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--libraries LIST] APPIMAGE|APPDIR [RUNTIME]" >&2
  exit 2
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/mirastel-portability.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ -d "$1" ]; then
  root="$(realpath "$1")"
  name="$(basename "$root")"
  runtime="${2:-}"
else
  appimage="$(realpath "$1")"
  [ -f "$appimage" ] || { echo "check-portability: no file $appimage" >&2; exit 2; }
  name="$(basename "$appimage")"
  offset="$("$appimage" --appimage-offset)"
  runtime="$work/runtime"
  head -c "$offset" "$appimage" >"$runtime"
  (cd "$work" && "$appimage" --appimage-extract >/dev/null)
  root="$work/squashfs-root"
fi

# The list: one soname a line, the first word; "#" starts a comment.
sed 's/#.*//' "$list" | awk 'NF { print $1 }' | sort -u >"$work/allowed"

newer() {  # version limit: true when version > limit
  [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}

failures=0
fail() {
  echo "check-portability: $*"
  failures=$((failures + 1))
}

check_elf() {  # file shown-name
  local dump
  dump="$(objdump -p "$1")"
  local needed
  while read -r needed; do
    grep -qxF "$needed" "$work/allowed" && continue
    fail "$2 needs $needed, which is not a library that WebKitGTK 4.1, GTK 3 or glibc bring"
  done < <(awk '$1 == "NEEDED" { print $2 }' <<<"$dump")
  local path
  while read -r path; do
    fail "$2 has the library path $path: the AppImage bundles no shared library"
  done < <(awk '$1 == "RPATH" || $1 == "RUNPATH" { print $2 }' <<<"$dump")
  if awk '$1 == "SONAME" { found = 1 } END { exit !found }' <<<"$dump"; then
    fail "$2 is a shared library: the AppImage bundles none"
  fi
  # "Version References": the versions this file needs from each library.
  local version
  while read -r version; do
    case "$version" in
      GLIBC_[0-9]*) newer "${version#GLIBC_}" "$max_glibc" && fail "$2 needs $version, newer than GLIBC_$max_glibc" ;;
      GLIBCXX_[0-9]*) newer "${version#GLIBCXX_}" "$max_glibcxx" && fail "$2 needs $version, newer than GLIBCXX_$max_glibcxx" ;;
      CXXABI_[0-9]*) newer "${version#CXXABI_}" "$max_cxxabi" && fail "$2 needs $version, newer than CXXABI_$max_cxxabi" ;;
    esac
  done < <(awk '/^Version References:/ { on = 1; next } on && $1 ~ /^0x/ { print $4 }' <<<"$dump" | sort -u)
  return 0
}

[ -z "$runtime" ] || check_elf "$runtime" "the runtime"
elves=0
while IFS= read -r -d '' file; do
  elf=0
  [ -L "$file" ] || [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" != "7f454c46" ] || elf=1
  # A library by its name (a link, or no ELF file); an ELF file by its SONAME, below.
  case "${file##*/}" in
    *.so | *.so.*) [ "$elf" = 1 ] || fail "${file#"$root"/} is a shared library: the AppImage bundles none" ;;
  esac
  [ "$elf" = 1 ] || continue
  check_elf "$file" "${file#"$root"/}"
  elves=$((elves + 1))
done < <(find "$root" \( -type f -o -type l \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check-portability: $name: $failures problem(s)"
  exit 1
fi
echo "check-portability: $name: ${runtime:+the runtime and }$elves ELF file(s) need GLIBC_$max_glibc at most and only listed system libraries; no shared library bundled"
