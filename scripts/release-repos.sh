#!/usr/bin/env bash
# shellcheck shell=bash
# The package repositories of a release, sourced by scripts/release.sh: a signed APT repository
# (download/apt/, made with apt-ftparchive) and a signed DNF repository (download/rpm/, the
# packages signed with rpmsign, the metadata made with createrepo_c), and the repositories'
# public keys for people who add the repository by hand (download/mirastel-archive-keyring.gpg
# and .asc: the keyring the packages carry).
#
#   repos_check SKIP WORK NKEYS KEY... PACKAGE...
#                             checks the repository keys and the packages, signs the .rpm files;
#                             writes only below WORK. KEY: a secret key file, or a key id in
#                             GNUPGHOME; several keys sign the indexes together (a key rotation),
#                             the first one signs the .rpm files. SKIP: 1 leaves the repositories
#                             out, which packages built to register them refuse.
#   repos_package PACKAGE     prints the file to publish for PACKAGE (the signed copy of an .rpm)
#   repos_publish SITE_DIR VERSION_DIR
#                             stages the new repositories in WORK, then adds the packages of
#                             VERSION_DIR (already in the site) and the new indexes to
#                             SITE_DIR/download, keeping a copy of every file it replaces
#   repos_undo                puts the repositories back as they were (a failed release)
#   repos_commit              once the release is public: removes index files that neither the
#                             new nor the replaced indexes name
#
# Run on its own, `release-repos.sh refresh --site SITE_DIR --repo-key KEY [--repo-key KEY]`
# signs the indexes again with a new Date and Valid-Until (and with other keys, in a rotation).
#
# The caller defines refuse MESSAGE (print and exit). A protected key reads its passphrase from
# REPO_KEY_PASSWORD or, once, from standard input. GnuPG state is kept in the work folder only,
# but for a key id, which is signed with in the person's own GNUPGHOME.

# How long a signed Release stays valid: clients refuse an older one (a replayed or frozen
# repository); the repositories are signed again with every release and with `refresh`.
repo_valid_days=30

repo_enabled=0 repo_work="" repo_home="" repo_private=0 repo_passphrase_file=""
repo_fingerprints=() repo_debs=() repo_rpms=() repo_gpg=()
# What repos_publish did, for repos_undo and repos_commit.
repo_new_files=() repo_replaced=() repo_made_dirs=() repo_temporaries=() repo_prune=()

# The primary fingerprints that `gpg --with-colons` lists on standard input, one a line.
repo_primary_fingerprints() {
  awk -F: '$1 == "pub" || $1 == "sec" { primary = 1; next }
           $1 == "fpr" && primary { print $10; primary = 0 }
           $1 == "sub" || $1 == "ssb" { primary = 0 }'
}

# gpg with a throwaway keyring in the work folder, for reading keys.
repo_reader() {
  [ -d "$repo_work/gnupg-read" ] || mkdir -m 700 "$repo_work/gnupg-read"
  gpg --batch --quiet --no-autostart --homedir "$repo_work/gnupg-read" "$@"
}

# The public keys that a package carries for its repository, on standard output.
repo_package_key() {
  case "$1" in
    *.deb) dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/keyrings/mirastel-archive-keyring.gpg ;;
    *.rpm) rpm2archive - <"$1" | tar -xzO ./etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel ;;
  esac 2>/dev/null
}

# The private keyring's agent ends with the release (a key id's keyring is the person's own).
repo_stop_agent() {
  if [ "$repo_private" = 1 ]; then
    gpgconf --homedir "$repo_home" --kill gpg-agent >/dev/null 2>&1 || true
  fi
}

repo_refuse() {
  repo_stop_agent
  refuse "$@"
}

# Signs standard input into standard output with every repository key (gpg's signing options).
repo_sign() {
  local users=() fingerprint
  for fingerprint in "${repo_fingerprints[@]}"; do users+=(--local-user "$fingerprint"); done
  "${repo_gpg[@]}" --pinentry-mode loopback --passphrase-file "$repo_passphrase_file" \
    "${users[@]}" --digest-algo SHA256 "$@"
}

# Reads the signing keys (files into a private keyring, ids from GNUPGHOME) into
# repo_fingerprints, and their passphrase: none, REPO_KEY_PASSWORD, or a line of standard input.
repo_load_keys() {
  local key listing files=0 ids=0 fingerprint
  for key in "$@"; do
    if [ -f "$key" ]; then files=$((files + 1)); else ids=$((ids + 1)); fi
  done
  [ "$files" = 0 ] || [ "$ids" = 0 ] || refuse "give every --repo-key as a key file, or every one as a key id"
  repo_fingerprints=()
  if [ "$files" -gt 0 ]; then
    repo_home="$repo_work/gnupg" repo_private=1
    mkdir -m 700 "$repo_home"
    repo_gpg=(gpg --batch --quiet --homedir "$repo_home")
    for key in "$@"; do
      listing="$(repo_reader --show-keys --with-colons "$key" 2>/dev/null)" || true
      [ "$(grep -c '^sec:' <<<"$listing")" = 1 ] || repo_refuse "$key is not a file with one OpenPGP secret key"
      "${repo_gpg[@]}" --pinentry-mode loopback --passphrase '' --import "$key" >/dev/null 2>&1 || true
      repo_fingerprints+=("$(repo_primary_fingerprints <<<"$listing")")
    done
  else
    repo_home="${GNUPGHOME:-$HOME/.gnupg}" repo_private=0
    repo_gpg=(gpg --batch --quiet)
    for key in "$@"; do
      listing="$("${repo_gpg[@]}" --list-secret-keys --with-colons -- "$key" 2>/dev/null)" || true
      fingerprint="$(repo_primary_fingerprints <<<"$listing" | head -n 1)"
      [ -n "$fingerprint" ] || repo_refuse "no OpenPGP secret key $key (a key file, or a key id in GNUPGHOME)"
      repo_fingerprints+=("$fingerprint")
    done
  fi

  repo_passphrase_file="$repo_work/passphrase"
  (umask 077 && printf '%s' "${REPO_KEY_PASSWORD-}" >"$repo_passphrase_file")
  if ! echo test | repo_sign --sign >/dev/null 2>&1; then
    if [ -z "${REPO_KEY_PASSWORD+set}" ]; then
      local passphrase
      [ -t 0 ] && printf 'Passphrase of the repository key %s: ' "$*" >&2
      IFS= read -rs passphrase || repo_refuse "no passphrase for the repository key $* on standard input"
      [ -t 0 ] && echo >&2
      (umask 077 && printf '%s' "$passphrase" >"$repo_passphrase_file")
    fi
    echo test | repo_sign --sign >/dev/null 2>&1 || repo_refuse "the repository key $* does not sign (wrong passphrase?)"
  fi
}

# Refuses a signing key that is not among the public keys in the keyring on standard input
# (what `what` was built to trust).
repo_check_trusted() {
  local what="$1" trusted fingerprint
  trusted="$(repo_reader --show-keys --with-colons 2>/dev/null | repo_primary_fingerprints)" || true
  [ -n "$trusted" ] || repo_refuse "$what carries no repository key"
  for fingerprint in "${repo_fingerprints[@]}"; do
    grep -qxF "$fingerprint" <<<"$trusted" ||
      repo_refuse "the repository key $fingerprint is not a key $what was built to trust ($(tr '\n' ' ' <<<"$trusted")from MIRASTEL_REPO_PUBKEY)"
  done
}

repos_check() {
  local skip="$1" package count
  repo_work="$2" count="$3"
  shift 3
  local keys=("${@:1:count}")
  shift "$count"
  repo_debs=() repo_rpms=()
  for package in "$@"; do
    case "$package" in
      *.deb) repo_debs+=("$package") ;;
      *.rpm) repo_rpms+=("$package") ;;
    esac
  done
  if [ "$skip" = 1 ]; then
    # Packages that register the repositories would point every machine at a repository that
    # does not exist, and break its apt-get update.
    for package in "${repo_debs[@]}" "${repo_rpms[@]}"; do
      [ -z "$(repo_package_key "$package" | head -c 1)" ] ||
        refuse "$(basename "$package") registers the package repositories, which --no-repositories leaves out: publish them with --repo-key KEY, or build the packages with -DMIRASTEL_REPOSITORIES=OFF"
    done
  fi
  if [ "$skip" = 1 ] || [ $((${#repo_debs[@]} + ${#repo_rpms[@]})) -eq 0 ]; then
    repo_enabled=0
    return 0
  fi
  [ "${#keys[@]}" -gt 0 ] || refuse "the release holds a .deb or an .rpm: give --repo-key KEY for their repositories, or --no-repositories"
  local tool
  for tool in gpg apt-ftparchive createrepo_c rpmsign rpm2archive; do
    command -v "$tool" >/dev/null || refuse "$tool is missing (scripts/install-deps.sh --packaging installs it)"
  done
  repo_load_keys "${keys[@]}"

  # Every signing key must be one that every package trusts, or their updates would fail. The
  # keyring published for a manual set-up is the one the packages carry.
  mkdir -m 700 "$repo_work/gnupg-published"
  for package in "${repo_debs[@]}" "${repo_rpms[@]}"; do
    repo_package_key "$package" | repo_check_trusted "$(basename "$package")"
    repo_package_key "$package" |
      gpg --batch --quiet --no-autostart --homedir "$repo_work/gnupg-published" --import >/dev/null 2>&1 || true
  done
  gpg --batch --quiet --no-autostart --homedir "$repo_work/gnupg-published" --export >"$repo_work/keyring.gpg"
  gpg --batch --quiet --no-autostart --homedir "$repo_work/gnupg-published" --export --armor >"$repo_work/keyring.asc"

  # The .rpm files are signed here, with the first key, before minisign signs them: one file,
  # the same bytes in download/<version>/ and download/rpm/.
  mkdir "$repo_work/rpm"
  for package in "${repo_rpms[@]}"; do
    cp "$package" "$repo_work/rpm/"
    rpmsign --addsign \
      --define "__gpg $(command -v gpg)" \
      --define "_gpg_path $repo_home" \
      --define "_gpg_name ${repo_fingerprints[0]}" \
      --define "_gpg_digest_algo sha256" \
      --define "_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase-file $repo_passphrase_file" \
      "$repo_work/rpm/$(basename "$package")" </dev/null >"$repo_work/rpmsign.log" 2>&1 ||
      repo_refuse "rpmsign could not sign $(basename "$package"): $(tail -n 1 "$repo_work/rpmsign.log")"
  done
  repo_enabled=1
}

repos_package() {
  if [ "$repo_enabled" = 1 ] && [[ "$1" == *.rpm ]]; then
    echo "$repo_work/rpm/$(basename "$1")"
  else
    echo "$1"
  fi
}

# ---- Staging: the new repositories, complete, in the work folder ------------------------------

# A package file of the repository links to the published file; a published name with other
# bytes is refused: clients that fetched the first would get a hash mismatch.
repo_stage_package() {  # farm_dir published_dir name version_dir kind
  local target="$2/$3"
  if [ -e "$target" ]; then
    cmp -s "$4/$3" "$target" ||
      refuse "$3 is already in the $5 repository with other bytes: a published version is never published again"
  fi
  ln -sf "$4/$3" "$1/$3"
}

repo_release_file() {  # dists_stable_dir
  apt-ftparchive \
    -o APT::FTPArchive::DoByHash=true \
    -o APT::FTPArchive::Release::Acquire-By-Hash=yes \
    -o APT::FTPArchive::Release::Origin=Mirastel \
    -o APT::FTPArchive::Release::Label=Mirastel \
    -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Architectures=amd64 \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="Mirastel desktop client" \
    -o APT::FTPArchive::Release::ValidTime=$((repo_valid_days * 86400)) \
    release "$1"
}

# The checksums a Release names, one a line.
repo_release_hashes() {
  if [ -f "$1" ]; then awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $1 }' "$1"; fi
}

repo_stage_apt() {  # apt_dir version_dir
  local apt="$1" version_dir="$2" package file farm="$repo_work/apt-pool" stage="$repo_work/apt"
  local index=dists/stable/main/binary-amd64
  mkdir -p "$farm/pool/main/m/mirastel" "$stage/$index"
  if [ -d "$apt/pool" ]; then
    while IFS= read -r file; do
      mkdir -p "$(dirname "$farm/$file")"
      ln -s "$apt/$file" "$farm/$file"
    done < <(cd "$apt" && find pool -name '*.deb' -type f)
  fi
  for package in "${repo_debs[@]}"; do
    repo_stage_package "$farm/pool/main/m/mirastel" "$apt/pool/main/m/mirastel" "$(basename "$package")" "$version_dir" APT
  done
  (cd "$farm" && apt-ftparchive packages pool/main) >"$stage/$index/Packages" 2>"$repo_work/apt-ftparchive.log" &&
    [ "$(grep -c '^Package: ' "$stage/$index/Packages")" = "$(find "$farm/pool" -name '*.deb' | wc -l)" ] ||
    refuse "apt-ftparchive could not index the pool: $(tail -n 1 "$repo_work/apt-ftparchive.log")"
  gzip -9n <"$stage/$index/Packages" >"$stage/$index/Packages.gz"
  xz -c <"$stage/$index/Packages" >"$stage/$index/Packages.xz"
  # Written beside the tree first: apt-ftparchive would list a Release in it as an index.
  repo_release_file "$stage/dists/stable" >"$repo_work/Release.new"
  mv "$repo_work/Release.new" "$stage/dists/stable/Release"
  repo_sign --clearsign <"$stage/dists/stable/Release" >"$stage/dists/stable/InRelease"
  repo_sign --detach-sign --armor <"$stage/dists/stable/Release" >"$stage/dists/stable/Release.gpg"
  # Index files under by-hash/ that neither this Release nor the replaced one names go once the
  # release is public (a client holding the replaced InRelease still finds its indexes).
  local keep
  keep="$(repo_release_hashes "$stage/dists/stable/Release"; repo_release_hashes "$apt/dists/stable/Release")"
  if [ -d "$apt/$index/by-hash" ]; then
    while IFS= read -r file; do
      grep -qxF "$(basename "$file")" <<<"$keep" || repo_prune+=("$file")
    done < <(find "$apt/$index/by-hash" -type f)
  fi
}

repo_stage_rpm() {  # rpm_dir version_dir
  local rpm="$1" version_dir="$2" package file farm="$repo_work/rpm-pool" stage="$repo_work/rpm-repo"
  mkdir -p "$farm" "$stage"
  for file in "$rpm"/*.rpm; do
    if [ -f "$file" ]; then ln -s "$file" "$farm/$(basename "$file")"; fi
  done
  for package in "${repo_rpms[@]}"; do
    repo_stage_package "$farm" "$rpm" "$(basename "$package")" "$version_dir" DNF
  done
  createrepo_c --quiet --no-database --general-compress-type gz --outputdir "$stage" "$farm" >"$repo_work/createrepo.log" 2>&1 ||
    refuse "createrepo_c failed: $(tail -n 1 "$repo_work/createrepo.log")"
  repo_sign --detach-sign --armor <"$stage/repodata/repomd.xml" >"$stage/repodata/repomd.xml.asc"
  # Metadata files that neither the new nor the replaced repomd.xml names go once the release
  # is public.
  local keep=" "
  [ ! -f "$rpm/repodata/repomd.xml" ] || keep+="$(grep -o 'href="repodata/[^"]*"' "$rpm/repodata/repomd.xml" | tr '\n' ' ')"
  keep+="$(grep -o 'href="repodata/[^"]*"' "$stage/repodata/repomd.xml" | tr '\n' ' ')"
  for file in "$rpm"/repodata/*; do
    [ -f "$file" ] || continue
    case "$(basename "$file")" in
      repomd.xml | repomd.xml.asc) ;;
      *) [[ "$keep" == *"href=\"repodata/$(basename "$file")\""* ]] || repo_prune+=("$file") ;;
    esac
  done
}

# ---- Writing, with what is needed to undo it ----------------------------------------------------

repo_make_dirs() {
  local dir="$1" missing=()
  while [ ! -d "$dir" ]; do
    missing=("$dir" "${missing[@]}")
    dir="$(dirname "$dir")"
  done
  for dir in "${missing[@]}"; do
    mkdir "$dir"
    chmod 755 "$dir"
    repo_made_dirs+=("$dir")
  done
}

# Copies FILE to TARGET through a temporary name in TARGET's folder, so that TARGET is always
# either the old or the new file; a replaced file is kept in the work folder for repos_undo.
repo_put() {
  local tmp backup
  repo_make_dirs "$(dirname "$2")"
  if [ -e "$2" ]; then
    if cmp -s "$1" "$2"; then return 0; fi
    backup="$repo_work/replaced/${#repo_replaced[@]}"
    mkdir -p "$repo_work/replaced"
    cp -p "$2" "$backup"
    repo_replaced+=("$2")
  else
    repo_new_files+=("$2")
  fi
  tmp="$(mktemp "$(dirname "$2")/.$(basename "$2").XXXXXX")"
  repo_temporaries+=("$tmp")
  cp "$1" "$tmp"
  chmod 644 "$tmp"
  sync "$tmp"
  mv -f "$tmp" "$2"
}

# The pool and package files first, then the indexes (new names beside the old ones, then the
# plain names), the signed index files last: a client never sees an index naming a missing file.
repo_write_apt() {  # apt_dir version_dir
  local apt="$1" version_dir="$2" package file stage="$repo_work/apt" index=dists/stable/main/binary-amd64
  for package in "${repo_debs[@]}"; do
    repo_put "$version_dir/$(basename "$package")" "$apt/pool/main/m/mirastel/$(basename "$package")"
  done
  while IFS= read -r file; do
    repo_put "$stage/$index/$file" "$apt/$index/$file"
  done < <(cd "$stage/$index" && find by-hash -type f)
  for file in Packages Packages.gz Packages.xz; do repo_put "$stage/$index/$file" "$apt/$index/$file"; done
}

repo_write_rpm() {  # rpm_dir version_dir
  local rpm="$1" version_dir="$2" package file stage="$repo_work/rpm-repo"
  for package in "${repo_rpms[@]}"; do
    repo_put "$version_dir/$(basename "$package")" "$rpm/$(basename "$package")"
  done
  for file in "$stage"/repodata/*; do
    case "$(basename "$file")" in
      repomd.xml | repomd.xml.asc) ;;
      *) repo_put "$file" "$rpm/repodata/$(basename "$file")" ;;
    esac
  done
}

repo_write_signed() {  # download_dir
  local file
  if [ "${#repo_debs[@]}" -gt 0 ]; then
    for file in Release.gpg Release InRelease; do
      repo_put "$repo_work/apt/dists/stable/$file" "$1/apt/dists/stable/$file"
    done
  fi
  if [ "${#repo_rpms[@]}" -gt 0 ]; then
    repo_put "$repo_work/rpm-repo/repodata/repomd.xml.asc" "$1/rpm/repodata/repomd.xml.asc"
    repo_put "$repo_work/rpm-repo/repodata/repomd.xml" "$1/rpm/repodata/repomd.xml"
  fi
}

repos_publish() {
  [ "$repo_enabled" = 1 ] || return 0
  local download version_dir
  download="$(cd "$1" && pwd)/download" version_dir="$(cd "$2" && pwd)"
  # Everything is made before the first file of the site changes.
  [ "${#repo_debs[@]}" -eq 0 ] || repo_stage_apt "$download/apt" "$version_dir"
  [ "${#repo_rpms[@]}" -eq 0 ] || repo_stage_rpm "$download/rpm" "$version_dir"
  [ "${#repo_debs[@]}" -eq 0 ] || repo_write_apt "$download/apt" "$version_dir"
  [ "${#repo_rpms[@]}" -eq 0 ] || repo_write_rpm "$download/rpm" "$version_dir"
  repo_put "$repo_work/keyring.gpg" "$download/mirastel-archive-keyring.gpg"
  repo_put "$repo_work/keyring.asc" "$download/mirastel-archive-keyring.asc"
  repo_write_signed "$download"
  repo_stop_agent
}

repos_undo() {
  local i tmp
  for i in "${repo_temporaries[@]}"; do rm -f "$i"; done
  for ((i = ${#repo_replaced[@]} - 1; i >= 0; i--)); do
    tmp="$(mktemp "$(dirname "${repo_replaced[$i]}")/.restore.XXXXXX")"
    cp -p "$repo_work/replaced/$i" "$tmp" && mv -f "$tmp" "${repo_replaced[$i]}" || rm -f "$tmp"
  done
  for ((i = ${#repo_new_files[@]} - 1; i >= 0; i--)); do rm -f "${repo_new_files[$i]}"; done
  for ((i = ${#repo_made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${repo_made_dirs[$i]}" 2>/dev/null || true; done
  repo_replaced=() repo_new_files=() repo_made_dirs=() repo_temporaries=()
}

repos_commit() {
  local file
  for file in "${repo_prune[@]}"; do rm -f "$file"; done
  repo_prune=()
}

# ---- refresh: the indexes signed again, as they are ---------------------------------------------

repos_refresh() {
  local site="" keys=() download lock_fd
  while [ $# -gt 0 ]; do
    case "$1" in
      --site) site="${2:?}"; shift 2 ;;
      --repo-key) keys+=("${2:?}"); shift 2 ;;
      *) echo "usage: release-repos.sh refresh --site SITE_DIR --repo-key KEY [--repo-key KEY]" >&2; exit 2 ;;
    esac
  done
  [ -n "$site" ] && [ "${#keys[@]}" -gt 0 ] || { echo "usage: release-repos.sh refresh --site SITE_DIR --repo-key KEY [--repo-key KEY]" >&2; exit 2; }
  download="$site/download"
  [ -f "$download/mirastel-archive-keyring.gpg" ] || refuse "no repositories in $site"
  repo_work="$(mktemp -d "${TMPDIR:-/tmp}/mirastel-refresh.XXXXXX")"
  repo_load_keys "${keys[@]}"
  repo_check_trusted "the published keyring $download/mirastel-archive-keyring.gpg" <"$download/mirastel-archive-keyring.gpg"

  exec {lock_fd}<"$site"
  flock "$lock_fd"
  local index=dists/stable/main/binary-amd64 stage="$repo_work/apt"
  if [ -f "$download/apt/dists/stable/Release" ]; then
    mkdir -p "$stage/$index" "$repo_work/rpm-repo/repodata"
    cp -p "$download/apt/$index"/Packages* "$stage/$index/"
    repo_release_file "$stage/dists/stable" >"$repo_work/Release.new"
    mv "$repo_work/Release.new" "$stage/dists/stable/Release"
    repo_sign --clearsign <"$stage/dists/stable/Release" >"$stage/dists/stable/InRelease"
    repo_sign --detach-sign --armor <"$stage/dists/stable/Release" >"$stage/dists/stable/Release.gpg"
    repo_debs=(refresh)
  fi
  if [ -f "$download/rpm/repodata/repomd.xml" ]; then
    mkdir -p "$repo_work/rpm-repo/repodata"
    cp "$download/rpm/repodata/repomd.xml" "$repo_work/rpm-repo/repodata/"
    repo_sign --detach-sign --armor <"$download/rpm/repodata/repomd.xml" >"$repo_work/rpm-repo/repodata/repomd.xml.asc"
    repo_rpms=(refresh)
  fi
  repo_write_signed "$download"
  repo_stop_agent
  echo "Signed the repositories of $site again, valid for $repo_valid_days days"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  umask 022
  refuse() {
    echo "release-repos: $*" >&2
    exit 1
  }
  repo_refresh_done=0
  repo_refresh_finish() {
    local status=$?
    set +e
    [ "$repo_refresh_done" = 1 ] || repos_undo
    repo_stop_agent
    [ -z "$repo_work" ] || rm -rf "$repo_work"
    exit "$status"
  }
  case "${1:-}" in
    refresh)
      shift
      trap repo_refresh_finish EXIT
      repos_refresh "$@"
      repo_refresh_done=1
      ;;
    *) echo "usage: release-repos.sh refresh --site SITE_DIR --repo-key KEY [--repo-key KEY]" >&2; exit 2 ;;
  esac
fi
