# shellcheck shell=bash
# The package repositories of a release, sourced by scripts/release.sh: a signed APT repository
# (download/apt/, made with apt-ftparchive) and a signed DNF repository (download/rpm/, the
# packages signed with rpmsign, the metadata made with createrepo_c), and the repository's public
# key for people who add the repository by hand (download/mirastel-archive-keyring.gpg and .asc).
#
#   repos_check KEY SKIP WORK PACKAGE...  checks the repository key and the packages; writes
#                                         only below WORK. KEY: a secret key file, or a key id in
#                                         GNUPGHOME; SKIP: 1 leaves the repositories out.
#   repos_publish SITE_DIR VERSION_DIR    adds the packages of VERSION_DIR (already in the site)
#                                         to the repositories of SITE_DIR/download
#
# The caller defines refuse MESSAGE (print and exit). A protected key reads its passphrase from
# REPO_KEY_PASSWORD or, once, from standard input.

repo_enabled=0 repo_fingerprint="" repo_work="" repo_home="" repo_private=0 repo_passphrase_file=""
repo_debs=() repo_rpms=()
repo_gpg=()

# The fingerprint of the first primary key that `gpg --with-colons` lists on standard input.
repo_primary_fingerprint() {
  awk -F: '$1 == "pub" || $1 == "sec" { primary = 1; next } $1 == "fpr" && primary { print $10; exit }'
}

# The public key that a package carries for its repository, on standard output.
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

# Signs standard input into standard output with the repository key (gpg's signing options).
repo_sign() {
  "${repo_gpg[@]}" --pinentry-mode loopback --passphrase-file "$repo_passphrase_file" \
    --local-user "$repo_fingerprint" --digest-algo SHA256 "$@"
}

repos_check() {
  local key="$1" skip="$2" package
  repo_work="$3"
  shift 3
  repo_debs=() repo_rpms=()
  for package in "$@"; do
    case "$package" in
      *.deb) repo_debs+=("$package") ;;
      *.rpm) repo_rpms+=("$package") ;;
    esac
  done
  if [ "$skip" = 1 ] || [ $((${#repo_debs[@]} + ${#repo_rpms[@]})) -eq 0 ]; then
    repo_enabled=0
    return 0
  fi
  [ -n "$key" ] || refuse "the release holds a .deb or an .rpm: give --repo-key KEY for their repositories, or --no-repositories"
  local tool
  for tool in gpg apt-ftparchive createrepo_c rpmsign rpm2archive; do
    command -v "$tool" >/dev/null || refuse "$tool is missing (scripts/install-deps.sh --packaging installs it)"
  done

  # A key file is imported into a private keyring; a key id is used where it is.
  local listing
  if [ -f "$key" ]; then
    repo_home="$repo_work/gnupg" repo_private=1
    mkdir -m 700 "$repo_home"
    repo_gpg=(gpg --batch --quiet --homedir "$repo_home")
    "${repo_gpg[@]}" --pinentry-mode loopback --passphrase '' --import "$key" >/dev/null 2>&1 || true
    listing="$("${repo_gpg[@]}" --list-secret-keys --with-colons 2>/dev/null)" || true
    [ "$(grep -c '^sec:' <<<"$listing")" = 1 ] || repo_refuse "$key is not a file with one OpenPGP secret key"
  else
    repo_home="${GNUPGHOME:-$HOME/.gnupg}" repo_private=0
    repo_gpg=(gpg --batch --quiet)
    listing="$("${repo_gpg[@]}" --list-secret-keys --with-colons -- "$key" 2>/dev/null)" || true
  fi
  repo_fingerprint="$(repo_primary_fingerprint <<<"$listing")"
  [ -n "$repo_fingerprint" ] || repo_refuse "no OpenPGP secret key $key (a key file, or a key id in GNUPGHOME)"

  # The packages trust one public key; a repository signed with another would fail every update.
  for package in "${repo_debs[@]}" "${repo_rpms[@]}"; do
    local trusted
    trusted="$(repo_package_key "$package" | gpg --batch --quiet --show-keys --with-colons 2>/dev/null |
      repo_primary_fingerprint)" || true
    [ -n "$trusted" ] || repo_refuse "$(basename "$package") carries no repository key"
    [ "$trusted" = "$repo_fingerprint" ] ||
      repo_refuse "the repository key $key ($repo_fingerprint) is not the key $(basename "$package") was built to trust ($trusted, MIRASTEL_REPO_PUBKEY)"
  done

  # The passphrase: none, REPO_KEY_PASSWORD, or a line of standard input.
  repo_passphrase_file="$repo_work/passphrase"
  (umask 077 && printf '%s' "${REPO_KEY_PASSWORD-}" >"$repo_passphrase_file")
  if ! echo test | repo_sign --sign >/dev/null 2>&1; then
    if [ -z "${REPO_KEY_PASSWORD+set}" ]; then
      local passphrase
      [ -t 0 ] && printf 'Passphrase of the repository key %s: ' "$key" >&2
      IFS= read -rs passphrase || repo_refuse "no passphrase for the repository key $key on standard input"
      [ -t 0 ] && echo >&2
      (umask 077 && printf '%s' "$passphrase" >"$repo_passphrase_file")
    fi
    echo test | repo_sign --sign >/dev/null 2>&1 || repo_refuse "the repository key $key does not sign (wrong passphrase?)"
  fi

  # The .rpm files are signed here, in the work folder; the site is written by repos_publish.
  mkdir "$repo_work/rpm"
  for package in "${repo_rpms[@]}"; do
    cp "$package" "$repo_work/rpm/"
    rpmsign --addsign \
      --define "__gpg $(command -v gpg)" \
      --define "_gpg_path $repo_home" \
      --define "_gpg_name $repo_fingerprint" \
      --define "_gpg_digest_algo sha256" \
      --define "_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase-file $repo_passphrase_file" \
      "$repo_work/rpm/$(basename "$package")" </dev/null >"$repo_work/rpmsign.log" 2>&1 ||
      repo_refuse "rpmsign could not sign $(basename "$package"): $(tail -n 1 "$repo_work/rpmsign.log")"
  done
  repo_stop_agent
  repo_enabled=1
}

# Copies FILE to TARGET through a temporary name in TARGET's folder, so that TARGET is always
# either the old or the new file.
repo_put() {
  local tmp
  mkdir -p "$(dirname "$2")"
  tmp="$(mktemp "$(dirname "$2")/.$(basename "$2").XXXXXX")"
  cp "$1" "$tmp"
  chmod 644 "$tmp"
  sync "$tmp"
  mv -f "$tmp" "$2"
}

# The APT repository: the pool, then the package indexes (also under by-hash/ names, which the
# signed Release lists, so that a client holding the previous InRelease still finds its
# indexes), then the signed Release files.
repo_publish_apt() {
  local apt="$1" version_dir="$2" package stage="$repo_work/apt"
  [ "${#repo_debs[@]}" -gt 0 ] || return 0
  for package in "${repo_debs[@]}"; do
    repo_put "$version_dir/$(basename "$package")" "$apt/pool/main/m/mirastel/$(basename "$package")"
  done
  local index=dists/stable/main/binary-amd64
  mkdir -p "$stage/$index"
  if [ -d "$apt/$index/by-hash" ]; then cp -R "$apt/$index/by-hash" "$stage/$index/"; fi
  (cd "$apt" && apt-ftparchive packages pool/main) >"$stage/$index/Packages"
  gzip -9n <"$stage/$index/Packages" >"$stage/$index/Packages.gz"
  xz -c <"$stage/$index/Packages" >"$stage/$index/Packages.xz"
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
    release "$stage/dists/stable" >"$repo_work/Release"
  repo_sign --clearsign <"$repo_work/Release" >"$repo_work/InRelease"
  repo_sign --detach-sign --armor <"$repo_work/Release" >"$repo_work/Release.gpg"

  local file
  for file in "$stage/$index"/by-hash/*/*; do
    [ -e "$apt/$index/${file#"$stage/$index/"}" ] || repo_put "$file" "$apt/$index/${file#"$stage/$index/"}"
  done
  for file in Packages Packages.gz Packages.xz; do repo_put "$stage/$index/$file" "$apt/$index/$file"; done
  for file in Release.gpg Release InRelease; do repo_put "$repo_work/$file" "$apt/dists/stable/$file"; done
  # Index files that no Release names any more (apt-ftparchive keeps the last few).
  for file in "$apt/$index"/by-hash/*/*; do
    [ -e "$stage/$index/${file#"$apt/$index/"}" ] || rm -f "$file"
  done
}

# The DNF repository: the signed packages, then the metadata files (their names carry their
# checksums, so they do not replace the ones the current repomd.xml names), then repomd.xml and
# its signature. Metadata files that neither the new nor the replaced repomd.xml names go last.
repo_publish_rpm() {
  local rpm="$1" package stage="$repo_work/rpm-repo"
  [ "${#repo_rpms[@]}" -gt 0 ] || return 0
  for package in "${repo_rpms[@]}"; do
    repo_put "$repo_work/rpm/$(basename "$package")" "$rpm/$(basename "$package")"
  done
  mkdir -p "$stage"
  createrepo_c --quiet --no-database --general-compress-type gz --outputdir "$stage" "$rpm" >"$repo_work/createrepo.log" 2>&1 ||
    refuse "createrepo_c failed: $(tail -n 1 "$repo_work/createrepo.log")"
  repo_sign --detach-sign --armor <"$stage/repodata/repomd.xml" >"$stage/repodata/repomd.xml.asc"
  local file keep=" "
  if [ -f "$rpm/repodata/repomd.xml" ]; then
    keep+="$(grep -o 'href="repodata/[^"]*"' "$rpm/repodata/repomd.xml" | tr '\n' ' ')"
  fi
  keep+="$(grep -o 'href="repodata/[^"]*"' "$stage/repodata/repomd.xml" | tr '\n' ' ')"
  for file in "$stage"/repodata/*; do
    case "$(basename "$file")" in
      repomd.xml | repomd.xml.asc) ;;
      *) repo_put "$file" "$rpm/repodata/$(basename "$file")" ;;
    esac
  done
  repo_put "$stage/repodata/repomd.xml.asc" "$rpm/repodata/repomd.xml.asc"
  repo_put "$stage/repodata/repomd.xml" "$rpm/repodata/repomd.xml"
  for file in "$rpm"/repodata/*; do
    case "$(basename "$file")" in
      repomd.xml | repomd.xml.asc) ;;
      *) [[ "$keep" == *"href=\"repodata/$(basename "$file")\""* ]] || rm -f "$file" ;;
    esac
  done
}

repos_publish() {
  [ "$repo_enabled" = 1 ] || return 0
  local download="$1/download" version_dir="$2"
  repo_publish_apt "$download/apt" "$version_dir"
  repo_publish_rpm "$download/rpm"
  "${repo_gpg[@]}" --export "$repo_fingerprint" >"$repo_work/keyring.gpg"
  "${repo_gpg[@]}" --export --armor "$repo_fingerprint" >"$repo_work/keyring.asc"
  repo_put "$repo_work/keyring.gpg" "$download/mirastel-archive-keyring.gpg"
  repo_put "$repo_work/keyring.asc" "$download/mirastel-archive-keyring.asc"
  chmod 755 "$download/apt" "$download/rpm" 2>/dev/null || true
  repo_stop_agent
}
