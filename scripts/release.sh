#!/usr/bin/env bash
# Publishes a release: signs the packages in DIST_DIR with minisign and writes the static
# download site that the updater reads.
#
#   scripts/release.sh --key SECRET_KEY_FILE --site SITE_DIR [--pubkey PUBLIC_KEY_FILE]
#                      [--base-url https://mirastel.com] [--notes TEXT] [--version V] DIST_DIR
#
# Writes SITE_DIR/download/<version>/ (the packages and their .minisig files) and then
# SITE_DIR/download/latest/update-linux-x86_64.json, the manifest, by renaming a finished file
# into place; SITE_DIR/download/screenshot.png is the picture the AppStream metadata names.
# Refuses, writing nothing, when the key's public key is not on the list of keys the
# program was built with (--pubkey, default packaging/updater.pub.b64), when the packages are of different versions, or when the version is
# not newer than the one under latest/. A password-protected key reads its password from
# MINISIGN_PASSWORD or, once, from standard input.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  sed -n '4,5p' "$0" | sed 's/^# *//' >&2
  exit 2
}
refuse() {
  echo "release: $*" >&2
  exit 1
}

key="" site="" pubkey="$root/packaging/updater.pub.b64" base_url="https://mirastel.com" notes="" notes_given=0
version="" dist=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="${2:?}"; shift 2 ;;
    --site) site="${2:?}"; shift 2 ;;
    --pubkey) pubkey="${2:?}"; shift 2 ;;
    --base-url) base_url="${2:?}"; shift 2 ;;
    --notes) notes="${2?}"; notes_given=1; shift 2 ;;
    --version) version="${2:?}"; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "release: unknown option $1" >&2; usage ;;
    *) [ -z "$dist" ] || usage; dist="$1"; shift ;;
  esac
done
[ -n "$key" ] && [ -n "$site" ] && [ -n "$dist" ] || usage
[ -f "$key" ] || refuse "no secret key file $key"
[ -f "$pubkey" ] || refuse "no public key file $pubkey"
[ -d "$dist" ] || refuse "no folder $dist"
base_url="${base_url%/}"
[[ "$base_url" =~ ^https?://[^/]+ ]] || refuse "the base URL must be an absolute http(s) address, got $base_url"

# The manifest writer: the program's own version order and a JSON writer. A build tree can name
# it (MIRASTEL_RELEASE_MANIFEST); otherwise it is built in the release build tree.
tool="${MIRASTEL_RELEASE_MANIFEST:-}"
if [ -z "$tool" ]; then
  tool="$root/build/release/tools/release_manifest"
  if [ ! -x "$tool" ]; then
    cmake --preset release -S "$root" >/dev/null
    cmake --build "$root/build/release" --target release_manifest >/dev/null
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/mirastel-release.XXXXXX")"
staging="" manifest_tmp=""
cleanup() {
  rm -rf "$work"
  if [ -n "$staging" ]; then rm -rf "$staging"; fi
  if [ -n "$manifest_tmp" ]; then rm -f "$manifest_tmp"; fi
}
trap cleanup EXIT

# ---- The packages and their version --------------------------------------------------------------
shopt -s nullglob
packages=() keys=() versions=()
for file in "$dist"/Mirastel-*-x86_64.AppImage; do
  name="$(basename "$file")"; v="${name#Mirastel-}"; versions+=("${v%-x86_64.AppImage}")
  packages+=("$file"); keys+=(linux-x86_64-appimage)
done
# The system packages write a pre-release with "~" (0.3.0~rc.1), which sorts before the release
# in their package managers; the version itself has "-".
for file in "$dist"/mirastel_*_amd64.deb; do
  name="$(basename "$file")"; v="${name#mirastel_}"; v="${v%_amd64.deb}"; versions+=("${v//\~/-}")
  packages+=("$file"); keys+=(linux-x86_64-deb)
done
for file in "$dist"/mirastel-*-*.x86_64.rpm; do
  name="$(basename "$file")"; v="${name#mirastel-}"; v="${v%-*.x86_64.rpm}"; versions+=("${v//\~/-}")
  packages+=("$file"); keys+=(linux-x86_64-rpm)
done
shopt -u nullglob
[ "${#packages[@]}" -gt 0 ] || refuse "no packages in $dist (Mirastel-<version>-x86_64.AppImage, mirastel_<version>_amd64.deb, mirastel-<version>-<release>.x86_64.rpm)"
for k in linux-x86_64-appimage linux-x86_64-deb linux-x86_64-rpm; do
  [ "$(printf '%s\n' "${keys[@]}" | grep -c "^$k\$")" -le 1 ] || refuse "more than one package for $k in $dist"
done

wanted="${version:-${versions[0]}}"
for i in "${!packages[@]}"; do
  [ "${versions[$i]}" = "$wanted" ] ||
    refuse "packages of different versions: $(basename "${packages[$i]}") is ${versions[$i]}, expected $wanted"
done
latest="$site/download/latest/update-linux-x86_64.json"
if [ -f "$latest" ]; then
  version="$("$tool" version "$wanted" "$latest")" || refuse "nothing published"
else
  version="$("$tool" version "$wanted")" || refuse "nothing published"
fi
[ ! -e "$site/download/$version" ] || refuse "$site/download/$version already exists"

# ---- The key ---------------------------------------------------------------------------------------
# Bytes 2-3 of the secret key say how it is protected: "Sc" (scrypt) asks for a password.
password_protected=0
if [ "$(sed -n 2p "$key" | base64 -d 2>/dev/null | head -c 4 | tail -c 2 | od -An -tx1 | tr -d ' \n')" = "5363" ]; then
  password_protected=1
  if [ -z "${MINISIGN_PASSWORD+set}" ]; then
    [ -t 0 ] && printf 'Password of %s: ' "$key" >&2
    IFS= read -rs MINISIGN_PASSWORD || refuse "no password for $key on standard input"
    [ -t 0 ] && echo >&2
  fi
fi
sign() {  # file signature trusted-comment
  if [ "$password_protected" = 1 ]; then
    printf '%s\n' "$MINISIGN_PASSWORD" | minisign -S -s "$key" -m "$1" -x "$2" -t "$3" >"$work/minisign.log" 2>&1
  else
    minisign -S -s "$key" -m "$1" -x "$2" -t "$3" </dev/null >"$work/minisign.log" 2>&1
  fi || refuse "minisign could not sign $(basename "$1"): $(tail -n 1 "$work/minisign.log")"
}

# The secret key's public key must be on the list of keys the packages were built to trust. The
# public key file is a minisign .pub file, or the Base64 text of one or several of them separated
# by ";" (a CMake list, as MIRASTEL_UPDATE_PUBKEY takes them), "," or new lines, as
# packaging/updater.pub.b64 is. The matching key becomes $work/key.pub, which every signature
# is verified against.
check_key_on_list() {
  local listed=() text own line
  if [ "$(head -c 17 "$pubkey")" = "untrusted comment" ]; then
    listed+=("$(sed -n 2p "$pubkey")")
  else
    for text in $(tr ';,' '  ' <"$pubkey"); do
      line="$(printf '%s' "$text" | base64 -d 2>/dev/null | sed -n 2p)"
      [ -n "$line" ] || refuse "$pubkey is neither a minisign public key nor the Base64 of one or more"
      listed+=("$line")
    done
  fi
  [ "${#listed[@]}" -gt 0 ] && [ -n "${listed[0]}" ] ||
    refuse "$pubkey is neither a minisign public key nor the Base64 of one or more"
  if [ "$password_protected" = 1 ]; then
    printf '%s\n' "$MINISIGN_PASSWORD" | minisign -R -s "$key" -p "$work/secret.pub" >"$work/minisign.log" 2>&1
  else
    minisign -R -s "$key" -p "$work/secret.pub" </dev/null >"$work/minisign.log" 2>&1
  fi || refuse "minisign could not read $key: $(tail -n 1 "$work/minisign.log")"
  own="$(sed -n 2p "$work/secret.pub")"
  for text in "${listed[@]}"; do
    if [ "$text" = "$own" ]; then
      printf 'untrusted comment: minisign public key\n%s\n' "$own" >"$work/key.pub"
      return 0
    fi
  done
  refuse "signatures of $key do not verify against the public key $pubkey that the program was built with: its public key is not on that list"
}
check_key_on_list

# ---- Signing, then writing the site ------------------------------------------------------------------
# Every signature is checked against the public key the program was built with before anything
# is written: a key that the program would not accept publishes nothing.
mkdir -p "$work/signed"
timestamp="$(date -u +%s)"
pub_date="$(date -u -d "@$timestamp" +%Y-%m-%dT%H:%M:%SZ)"
entries=()
for i in "${!packages[@]}"; do
  name="$(basename "${packages[$i]}")"
  cp "${packages[$i]}" "$work/signed/$name"
  sign "$work/signed/$name" "$work/signed/$name.minisig" "timestamp:$timestamp"$'\t'"file:$name"$'\t'"version:$version"
  minisign -V -q -p "$work/key.pub" -m "$work/signed/$name" -x "$work/signed/$name.minisig" >/dev/null 2>&1 ||
    refuse "signatures of $key do not verify against the public key $pubkey that the program was built with"
  entries+=("${keys[$i]}" "$base_url/download/$version/$name" "$(base64 -w0 "$work/signed/$name.minisig")")
done
notes_file="-"
if [ "$notes_given" = 1 ]; then
  printf '%s' "$notes" >"$work/notes"
  notes_file="$work/notes"
fi
"$tool" write "$work/manifest.json" "$version" "$pub_date" "$notes_file" "${entries[@]}" || refuse "nothing published"

# The packages go in under a temporary name and are renamed into place; the manifest last, so a
# site served meanwhile offers the new version only once its files are there.
mkdir -p "$site/download/latest"
staging="$(mktemp -d "$site/download/.$version.XXXXXX")"
cp "$work/signed/"* "$staging/"
chmod 755 "$staging"
mv -T "$staging" "$site/download/$version"
staging=""
manifest_tmp="$(mktemp "$site/download/latest/.update-linux-x86_64.json.XXXXXX")"
cp "$work/manifest.json" "$manifest_tmp"
chmod 644 "$manifest_tmp"
mv -f "$manifest_tmp" "$latest"
manifest_tmp=""
# The screenshot that the AppStream metadata names, kept current with each release.
manifest_tmp="$(mktemp "$site/download/.screenshot.png.XXXXXX")"
cp "$root/docs/screenshot.png" "$manifest_tmp"
chmod 644 "$manifest_tmp"
mv -f "$manifest_tmp" "$site/download/screenshot.png"
manifest_tmp=""
echo "Published $version: $site/download/$version/ and $latest"
