#!/usr/bin/env bash
# Builds the AppImage from an install tree (cmake --install --prefix TREE):
#
#   packaging/appimage/build-appimage.sh --tree TREE --runtime RUNTIME --stamper STAMP_KIND OUTPUT
#
# The AppDir holds the program stamped APP, the libraries a desktop's base lacks, and at its root
# AppRun, the desktop entry, the icon and .DirIcon. It is packed with mksquashfs and appended to
# our runtime. The AppImage is thin: glibc, GTK 3 and WebKitGTK 4.1 come from the system.
set -euo pipefail

usage() {
  echo "usage: $0 --tree TREE --runtime RUNTIME --stamper STAMP_KIND OUTPUT" >&2
  exit 2
}
tree="" runtime="" stamper="" output=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree="${2:?}"; shift 2 ;;
    --runtime) runtime="${2:?}"; shift 2 ;;
    --stamper) stamper="${2:?}"; shift 2 ;;
    -*) usage ;;
    *) [ -z "$output" ] || usage; output="$1"; shift ;;
  esac
done
[ -n "$tree" ] && [ -n "$runtime" ] && [ -n "$stamper" ] && [ -n "$output" ] || usage

id=com.mirastel.desktop
program="$tree/bin/mirastel"
desktop_entry="$tree/share/applications/$id.desktop"
icon="$tree/share/icons/hicolor/256x256/apps/$id.png"
for file in "$program" "$desktop_entry" "$icon" "$runtime" "$stamper"; do
  [ -f "$file" ] || { echo "build-appimage: $file is missing" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/mirastel-appdir.XXXXXX")"
trap 'rm -rf "$work"' EXIT
appdir="$work/AppDir"
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib"
cp -a "$tree/share" "$appdir/usr/"
install -m 755 "$program" "$appdir/usr/bin/mirastel"

# Libraries to bundle: every library the program needs, and libcurl, which it opens by its
# soname (through the RUNPATH below) on its first request, and then every library those need in
# turn, except the ones every distribution the README names provides under the same name
# (system-libraries.txt; they come from the system, with whatever they need themselves).
# check-portability.sh then checks the result.
here="$(cd "$(dirname "$0")" && pwd)"
sed 's/#.*//' "$here/system-libraries.txt" | awk 'NF { print $1 }' | sort -u >"$work/system"
# (awk reads to the end: an early exit would end ldconfig with SIGPIPE, which pipefail reports.)
system_library() { ldconfig -p | awk -v n="$1" '$1 == n && /x86-64/ && $NF ~ /^\// && !found { print $NF; found = 1 }'; }
needed() { objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'; }
bundled=()
queue=("$program" libcurl.so.4)
while [ "${#queue[@]}" -gt 0 ]; do
  item="${queue[0]}"
  queue=("${queue[@]:1}")
  if [ "$item" = "$program" ]; then
    file="$program"
  else
    name="$item"
    [ ! -e "$appdir/usr/lib/$name" ] || continue
    file="$(system_library "$name")"
    [ -n "$file" ] || { echo "build-appimage: $name not found" >&2; exit 1; }
    bundled+=("$name")
    install -m 644 "$(readlink -f "$file")" "$appdir/usr/lib/$name"
    strip --strip-unneeded "$appdir/usr/lib/$name"
    # Each bundled library finds its bundled neighbours beside itself.
    patchelf --set-rpath '$ORIGIN' "$appdir/usr/lib/$name"
  fi
  for name in $(needed "$file"); do
    grep -qxF "$name" "$work/system" || queue+=("$name")
  done
done
echo "build-appimage: bundled ${bundled[*]}"

# The program finds its bundled libraries through its RUNPATH, not through LD_LIBRARY_PATH, so
# the browser and other programs it starts see the system's libraries only.
patchelf --set-rpath '$ORIGIN/../lib' "$appdir/usr/bin/mirastel"
"$stamper" "$appdir/usr/bin/mirastel" APP >/dev/null

ln -s usr/bin/mirastel "$appdir/AppRun"
cp "$desktop_entry" "$appdir/$id.desktop"
cp "$icon" "$appdir/$id.png"
ln -s "$id.png" "$appdir/.DirIcon"

# Before packing: the runtime and every ELF file of the AppDir fit every distribution the README
# names (the test command checks the finished AppImage again).
"$here/check-portability.sh" "$appdir" "$runtime"

mkdir -p "$(dirname "$output")"
mksquashfs "$appdir" "$work/image.squashfs" -root-owned -noappend -all-root -comp xz -Xbcj x86 -b 1M -quiet \
  -no-progress >/dev/null
cat "$runtime" "$work/image.squashfs" >"$work/out.AppImage"
# The type-2 magic in the ELF header's padding bytes: "AI" and the type, 2.
printf 'AI\x02' | dd of="$work/out.AppImage" bs=1 seek=8 conv=notrunc status=none
chmod 755 "$work/out.AppImage"
mv -f "$work/out.AppImage" "$output"
echo "build-appimage: $output ($(stat -c %s "$output") bytes)"
