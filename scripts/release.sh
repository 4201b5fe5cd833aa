#!/usr/bin/env bash
# Publishes a release: signs the packages in DIST_DIR with minisign and writes the static
# download site that the updater reads.
#
#   scripts/release.sh --key SECRET_KEY_FILE --site SITE_DIR [--pubkey PUBLIC_KEY_FILE]
#                      [--base-url https://mirastel.com] [--notes TEXT] [--version V]
#                      [--rollout N] [--channel beta|stable]
#                      [--repo-key KEY [--repo-key KEY] | --no-repositories] DIST_DIR
#   scripts/release.sh --site SITE_DIR --rollout N|--pause|--resume|--withdraw VERSION
#                      [--base-url https://mirastel.com]
#
# --rollout N stages the release to N % of installations (each installation's place is a secret
# of its own); a stable release goes to latest/ and, when it is newer than the beta, to beta/; a
# pre-release or --channel beta goes to beta/ only. The second form changes a published release
# (scripts/release-manifests.sh).
#
# Writes SITE_DIR/download/<version>/ (the packages and their .minisig files),
# SITE_DIR/download/screenshot.png (the picture the AppStream metadata names) and last
# SITE_DIR/download/latest/update-linux-x86_64.json, the manifest. With a .deb or an .rpm it
# also publishes the signed APT and DNF repositories (scripts/release-repos.sh), after the
# packages and before the manifest.
#
# All or nothing, in two phases:
#  1. check_inputs: every input is read and checked, the packages signed and the signatures
#     verified, the manifest made, all in a private folder; the site is not touched. Refused,
#     with a message and a non-zero exit: a key whose public key is not on the list of keys
#     the program was built with (--pubkey, default packaging/updater.pub.b64), packages of different versions, a version not newer than the
#     one under latest/, anything missing.
#  2. publish: under a lock on SITE_DIR (so that two runs at once cannot both pass the "newer"
#     check, which is made again under it), everything goes in under temporary names, is
#     flushed to disk and renamed into place, the manifest last. A run that fails removes what
#     it wrote, so the site is as it was. Published files are 0644 and folders 0755, whatever
#     the umask.
# A password-protected key reads its password from MINISIGN_PASSWORD or, once, from standard
# input.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
umask 022
# shellcheck source=scripts/release-repos.sh
source "$root/scripts/release-repos.sh"
# shellcheck source=scripts/release-manifests.sh
source "$root/scripts/release-manifests.sh"

usage() {
  sed -n '5,10p' "$0" | sed 's/^# *//' >&2
  exit 2
}
refuse() {
  echo "release: $*" >&2
  exit 1
}

# ==== Arguments ==================================================================================

key="" site="" pubkey="$root/packaging/updater.pub.b64" base_url="https://mirastel.com" notes="" notes_given=0
version="" dist="" repo_keys=() no_repositories=0
rollout="" channel="" change=""
parse_arguments() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --key) key="${2:?}"; shift 2 ;;
      --site) site="${2:?}"; shift 2 ;;
      --pubkey) pubkey="${2:?}"; shift 2 ;;
      --base-url) base_url="${2:?}"; shift 2 ;;
      --notes) notes="${2?}"; notes_given=1; shift 2 ;;
      --version) version="${2:?}"; shift 2 ;;
      --repo-key) repo_keys+=("${2:?}"); shift 2 ;;
      --no-repositories) no_repositories=1; shift ;;
      --rollout) rollout="${2:?}"; shift 2 ;;
      --channel) channel="${2:?}"; shift 2 ;;
      --pause|--resume|--withdraw) [ -z "$change" ] || usage; change="${1#--}"; dist="${2:?}"; shift 2 ;;
      -h|--help) usage ;;
      -*) echo "release: unknown option $1" >&2; usage ;;
      *) [ -z "$dist" ] || usage; dist="$1"; shift ;;
    esac
  done
  base_url="${base_url%/}"
  if [ -n "$rollout" ]; then
    [[ "$rollout" =~ ^[0-9]{1,3}$ ]] && [ "$((10#$rollout))" -le 100 ] ||
      refuse "--rollout takes a whole number from 0 to 100, got $rollout"
    rollout="$((10#$rollout))"
  fi
  case "$channel" in "" | stable | beta) ;; *) refuse "--channel is beta or stable, got $channel" ;; esac
  # Without a key and packages, --rollout N VERSION changes a published release.
  if [ -z "$change" ] && [ -n "$rollout" ] && [ -z "$key" ]; then change=rollout; fi
  if [ -n "$change" ]; then
    [ -n "$site" ] && [ -n "$dist" ] && [ -z "$key" ] || usage
    return
  fi
  [ -n "$key" ] && [ -n "$site" ] && [ -n "$dist" ] || usage
}

# ==== Phase 1: check every input (nothing is written to the site) ================================

work=""            # private folder: signed packages, manifest, screenshot
beta_manifest=""   # the beta channel's manifest beside latest/
tool=""            # the manifest writer (tools/release_manifest)
packages=() keys=() versions=()
latest="" screenshot="$root/docs/screenshot.png"

check_inputs() {
  [ -f "$key" ] || refuse "no secret key file $key"
  [ -f "$pubkey" ] || refuse "no public key file $pubkey"
  [ -d "$dist" ] || refuse "no folder $dist"
  [ -f "$screenshot" ] || refuse "no screenshot $screenshot"
  [[ "$base_url" =~ ^https?://[^/]+ ]] || refuse "the base URL must be an absolute http(s) address, got $base_url"
  if [ -e "$site" ] && [ ! -d "$site" ]; then refuse "$site is not a folder"; fi
  work="$(mktemp -d "${TMPDIR:-/tmp}/mirastel-release.XXXXXX")"
  find_manifest_tool
  find_packages
  check_version
  read_keys
  repos_check "$no_repositories" "$work" "${#repo_keys[@]}" "${repo_keys[@]}" "${packages[@]}"
  sign_packages
  make_manifest
  cp "$screenshot" "$work/screenshot.png"
}

# The program's own version order and a JSON writer. A build tree can name it
# (MIRASTEL_RELEASE_MANIFEST); otherwise it is built in the release build tree.
find_manifest_tool() {
  tool="${MIRASTEL_RELEASE_MANIFEST:-}"
  if [ -z "$tool" ]; then
    tool="$root/build/release/tools/release_manifest"
    if [ ! -x "$tool" ]; then
      cmake --preset release -S "$root" >/dev/null
      cmake --build "$root/build/release" --target release_manifest >/dev/null
    fi
  fi
}

find_packages() {
  local file name v k
  shopt -s nullglob
  for file in "$dist"/Mirastel-*-x86_64.AppImage; do
    name="$(basename "$file")"; v="${name#Mirastel-}"; versions+=("${v%-x86_64.AppImage}")
    packages+=("$file"); keys+=(linux-x86_64-appimage)
  done
  # The system packages write a pre-release with "~" (0.3.0~rc.1), which sorts before the
  # release in their package managers; the version itself has "-".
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
  for file in "${packages[@]}"; do
    [ -r "$file" ] || refuse "cannot read $file"
  done
}

# Sets `version` to the packages' version in its canonical form; refuses one that is not newer
# than the published one (checked again under the site's lock).
check_version() {
  local wanted="${version:-${versions[0]}}" i
  for i in "${!packages[@]}"; do
    [ "${versions[$i]}" = "$wanted" ] ||
      refuse "packages of different versions: $(basename "${packages[$i]}") is ${versions[$i]}, expected $wanted"
  done
  latest="$(channel_manifest "$site" stable)"
  beta_manifest="$(channel_manifest "$site" beta)"
  version="$(check_newer "$wanted")" || refuse "nothing published"
  # A pre-release is for the beta channel only.
  if [[ "${version%%+*}" == *-* ]]; then
    [ "$channel" != stable ] || refuse "$version is a pre-release: it is published to the beta channel only"
    channel=beta
  fi
  channel="${channel:-stable}"
}

# Prints the canonical form of the version; fails unless it is newer than the one under latest/
# (and a beta release newer than the one under beta/ too) and has no folder of its own yet.
check_newer() {
  local canonical
  canonical="$("$tool" version "$1")" || return 1
  if [ -f "$latest" ]; then
    "$tool" version "$1" "$latest" >/dev/null || return 1
  fi
  if [ -f "$beta_manifest" ] && { [ "$channel" = beta ] || [[ "${canonical%%+*}" == *-* ]]; }; then
    "$tool" version "$1" "$beta_manifest" >/dev/null || return 1
  fi
  if [ -e "$site/download/$canonical" ]; then
    echo "release: $site/download/$canonical already exists" >&2
    return 1
  fi
  echo "$canonical"
}

password_protected=0
read_keys() {
  # Bytes 2-3 of the secret key say how it is protected: "Sc" (scrypt) asks for a password.
  if [ "$(sed -n 2p "$key" | base64 -d 2>/dev/null | head -c 4 | tail -c 2 | od -An -tx1 | tr -d ' \n')" = "5363" ]; then
    password_protected=1
    if [ -z "${MINISIGN_PASSWORD+set}" ]; then
      [ -t 0 ] && printf 'Password of %s: ' "$key" >&2
      IFS= read -rs MINISIGN_PASSWORD || refuse "no password for $key on standard input"
      if [ -t 0 ]; then echo >&2; fi
    fi
  fi
  check_key_on_list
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
    # Split as the build splits MIRASTEL_UPDATE_PUBKEY: ";", ",", spaces, tabs, CR and LF in any
    # mix, empty entries dropped.
    local entries=()
    read -r -d '' -a entries < <(tr ';,\r\t\n' '     ' <"$pubkey") || true
    for text in "${entries[@]}"; do
      line="$(printf '%s' "$text" | base64 -d 2>/dev/null | sed -n 2p | tr -d '\r')"
      [ -n "$line" ] || refuse "$pubkey: \"$text\" is not the Base64 of a minisign public key"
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

sign() {  # file signature trusted-comment
  if [ "$password_protected" = 1 ]; then
    printf '%s\n' "$MINISIGN_PASSWORD" | minisign -S -s "$key" -m "$1" -x "$2" -t "$3" >"$work/minisign.log" 2>&1
  else
    minisign -S -s "$key" -m "$1" -x "$2" -t "$3" </dev/null >"$work/minisign.log" 2>&1
  fi || refuse "minisign could not sign $(basename "$1"): $(tail -n 1 "$work/minisign.log")"
}

# Every signature is checked against the public key the program was built with: a key that the
# program would not accept publishes nothing.
entries=()
timestamp="" pub_date=""
sign_packages() {
  local i name
  mkdir -p "$work/signed"
  timestamp="$(date -u +%s)"
  pub_date="$(date -u -d "@$timestamp" +%Y-%m-%dT%H:%M:%SZ)"
  for i in "${!packages[@]}"; do
    name="$(basename "${packages[$i]}")"
    # An .rpm is signed for its repository first: the same file is published in both places.
    cp "$(repos_package "${packages[$i]}")" "$work/signed/$name"
    sign "$work/signed/$name" "$work/signed/$name.minisig" "timestamp:$timestamp"$'\t'"file:$name"$'\t'"version:$version"
    minisign -V -q -p "$work/key.pub" -m "$work/signed/$name" -x "$work/signed/$name.minisig" >/dev/null 2>&1 ||
      refuse "signatures of $key do not verify against the public key $pubkey that the program was built with"
    entries+=("${keys[$i]}" "$base_url/download/$version/$name" "$(base64 -w0 "$work/signed/$name.minisig")")
  done
}

make_manifest() {
  local notes_file="-"
  if [ "$notes_given" = 1 ]; then
    printf '%s' "$notes" >"$work/notes"
    notes_file="$work/notes"
  fi
  # Versions withdrawn before stay withdrawn in the new manifest.
  local options=()
  [ -z "$rollout" ] || options+=(--rollout "$rollout")
  options+=(--withdrawn-from "$latest" --withdrawn-from "$beta_manifest")
  "$tool" write "${options[@]}" "$work/manifest.json" "$version" "$pub_date" "$notes_file" "${entries[@]}" ||
    refuse "nothing published"
}

# The channels' folders the manifest goes to: beta/ only for a beta release; latest/ for a
# stable one, and beta/ as well unless the beta there is newer.
manifest_targets=()
choose_manifest_targets() {
  manifest_targets=()
  if [ "$channel" = beta ]; then
    manifest_targets=(beta)
    return
  fi
  manifest_targets=(latest)
  if [ ! -f "$beta_manifest" ] || "$tool" version "$version" "$beta_manifest" >/dev/null 2>&1; then
    manifest_targets+=(beta)
  fi
}

# ==== Phase 2: publish (under the site's lock; a failed run removes what it wrote) ================

# What this run has written to the site, for undo(): folders it made, files under temporary
# names, the version folder once renamed into place, and the screenshot it replaced.
made_dirs=() temporaries=() version_dir="" old_screenshot="" screenshot_replaced=0 touched=0 published=0

# Makes the folder and its missing parents, 0755, and notes those it made. (Another run may
# make the site folder at the same moment.)
make_dirs() {
  local dir="$1" missing=()
  while [ ! -d "$dir" ]; do
    missing=("$dir" "${missing[@]}")
    dir="$(dirname "$dir")"
  done
  for dir in "${missing[@]}"; do
    if mkdir "$dir" 2>/dev/null; then
      made_dirs+=("$dir")
      chmod 755 "$dir"
    else
      [ -d "$dir" ] || refuse "cannot make the folder $dir"
    fi
  done
}

# Copies a file of the work folder to a temporary name in a site folder, 0644 and flushed to
# disk; the name is left in `staged`.
staged=""
stage_file() {  # source dir name
  staged="$(mktemp "$2/.$3.new.XXXXXX")"
  temporaries+=("$staged")
  cp "$1" "$staged"
  chmod 644 "$staged"
  sync "$staged"
}

lock_site() {
  touched=1
  make_dirs "$site"
  exec {lock_fd}<"$site"
  if ! flock -n "$lock_fd"; then
    echo "release: waiting for another release to $site to finish" >&2
    flock "$lock_fd"
  fi
  # Checked again: another run may have published or withdrawn since the first check.
  check_newer "$version" >/dev/null || refuse "nothing published"
  make_dirs "$site/download"
  make_manifest
  choose_manifest_targets
}

publish() {
  local download="$site/download" staging
  lock_site

  # The version folder, complete and flushed, renamed into place.
  staging="$(mktemp -d "$download/.$version.XXXXXX")"
  temporaries+=("$staging")
  cp "$work/signed/"* "$staging/"
  # The release's own manifest, kept for a withdrawal of a later release to fall back to.
  cp "$work/manifest.json" "$staging/release.json"
  chmod 644 "$staging"/*
  chmod 755 "$staging"
  sync "$staging"/* "$staging"
  mv -T "$staging" "$download/$version"
  version_dir="$download/$version"

  # The package repositories: their pools, then their indexes, their signed index files last.
  repos_publish "$site" "$version_dir"

  # The screenshot, before the manifest makes the release public; the one it replaces is kept
  # until the manifest is in place.
  stage_file "$work/screenshot.png" "$download" screenshot.png
  if [ -f "$download/screenshot.png" ]; then
    ln -f "$download/screenshot.png" "$download/.screenshot.png.old.$$"
    old_screenshot="$download/.screenshot.png.old.$$"
  fi
  mv -f "$staged" "$download/screenshot.png"
  screenshot_replaced=1

  # The manifests, last: the renames above reach the disk before they do.
  local name
  for name in "${manifest_targets[@]}"; do cp "$work/manifest.json" "$work/$name.json"; done
  install_manifests "$site" "${manifest_targets[@]}"
  published=1
  repos_commit
}

# Removes what a failed run wrote and puts back what it replaced.
undo() {
  local i
  [ "$published" = 1 ] || restore_manifests
  for i in "${temporaries[@]}"; do rm -rf "$i"; done
  if [ "$published" = 0 ] && [ "$screenshot_replaced" = 1 ]; then
    if [ -n "$old_screenshot" ]; then
      mv -f "$old_screenshot" "$site/download/screenshot.png"
    else
      rm -f "$site/download/screenshot.png"
    fi
  fi
  [ -z "$old_screenshot" ] || rm -f "$old_screenshot"
  [ "$published" = 0 ] || return 0
  repos_undo
  [ -z "$version_dir" ] || rm -rf "$version_dir"
  for ((i = ${#made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${made_dirs[$i]}" 2>/dev/null || true; done
}

finish() {
  local status=$?
  set +e
  undo
  repo_stop_agent
  [ -z "$work" ] || rm -rf "$work"
  if [ "$status" -ne 0 ] && [ "$touched" = 1 ] && [ "$published" = 0 ]; then
    echo "release: nothing published; what this run wrote to $site was removed" >&2
  fi
  exit "$status"
}

main() {
  parse_arguments "$@"
  trap finish EXIT
  if [ -n "$change" ]; then
    change_release "$change" "$dist" "$rollout"
    return
  fi
  check_inputs
  publish
  echo "Published $version: $site/download/$version/ and ${manifest_targets[*]/%//update-linux-x86_64.json}"
}

main "$@"
