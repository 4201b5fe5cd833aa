#!/usr/bin/env bash
# Builds the AppImage from an install tree (cmake --install --prefix TREE):
#
#   packaging/appimage/build-appimage.sh --tree TREE --runtime RUNTIME --stamper STAMP_KIND OUTPUT
#
# The AppDir holds the program stamped APP and, at its root, AppRun, the desktop entry, the icon
# and .DirIcon. It is packed with mksquashfs and appended to our runtime. The AppImage is thin and brings no shared library: glibc, GTK 3 and WebKitGTK 4.1
# (with what they bring) come from the system.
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
if [ -z "$tree" ] || [ -z "$runtime" ] || [ -z "$stamper" ] || [ -z "$output" ]; then usage; fi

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
mkdir -p "$appdir/usr/bin"
cp -a "$tree/share" "$appdir/usr/"
install -m 755 "$program" "$appdir/usr/bin/mirastel"

# The AppImage bundles no shared library: a private copy of a library the desktop also loads
# (the TLS, LDAP or crypto libraries of an HTTP library) would be the one that the desktop's own
# modules get, and break them on newer distributions. Everything the program needs beyond what
# WebKitGTK 4.1, GTK 3 and glibc bring (system-libraries.txt) is linked statically or opened at
# run time with a fallback. check-portability.sh holds the AppDir to that.
here="$(cd "$(dirname "$0")" && pwd)"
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
