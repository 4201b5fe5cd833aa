# shellcheck shell=bash
# The manifest side of the release tool, sourced by scripts/release.sh: which manifests a release
# goes to (the stable one under latest/, the beta one under beta/), and the commands that change
# a published release: --rollout N VERSION, --pause VERSION, --resume VERSION, --withdraw VERSION.
#
# Each change rewrites only the manifests, under the site's lock and all or nothing: the new
# manifests are made in a private folder, then renamed into place one after the other; a run that
# fails on the way puts back those it replaced. The version is checked against what is published:
# a rollout, a pause or a resume changes the manifests that offer VERSION (refused when none
# does); a withdrawal needs VERSION's folder under download/ and, where a manifest offers it,
# makes that manifest offer the newest published version that is not withdrawn (for latest/ not
# a pre-release) from the manifest kept in its folder.

manifest_name="update-linux-x86_64.json"

# The manifest of a channel.
channel_manifest() {  # site channel
  echo "$1/download/$([ "$2" = beta ] && echo beta || echo latest)/$manifest_name"
}

# What a failed change puts back: "path backup" pairs, a missing backup meaning "was absent".
replaced_manifests=()

# Renames the finished manifests in $work into place: "name" files $work/<name>.json go to
# download/<name>/. Keeps hard links to those they replace until all are in place.
install_manifests() {  # site name...
  local site_dir="$1" name target staged_file backup
  shift
  for name in "$@"; do
    make_dirs "$site_dir/download/$name"
    staged_file="$(mktemp "$site_dir/download/$name/.$manifest_name.new.XXXXXX")"
    temporaries+=("$staged_file")
    cp "$work/$name.json" "$staged_file"
    chmod 644 "$staged_file"
    sync "$staged_file"
  done
  sync "$site_dir/download"
  local i=0 staged_files=("${temporaries[@]: -$#}")
  for name in "$@"; do
    target="$site_dir/download/$name/$manifest_name"
    backup=""
    if [ -f "$target" ]; then
      backup="$site_dir/download/$name/.$manifest_name.old.$$"
      ln -f "$target" "$backup"
      temporaries+=("$backup")
    fi
    replaced_manifests+=("$target" "$backup")
    mv -f "${staged_files[$i]}" "$target"
    sync "$site_dir/download/$name"
    i=$((i + 1))
  done
}

# Puts back the manifests a failed run replaced (called by undo before temporaries go).
restore_manifests() {
  local i target backup
  for ((i = ${#replaced_manifests[@]} - 2; i >= 0; i -= 2)); do
    target="${replaced_manifests[$i]}" backup="${replaced_manifests[$((i + 1))]}"
    if [ -n "$backup" ]; then mv -f "$backup" "$target"; else rm -f "$target"; fi
  done
  replaced_manifests=()
}

# The lock of a change: the site must exist, and nothing is made.
lock_site_for_change() {
  [ -d "$site/download" ] || refuse "nothing is published in $site"
  exec {lock_fd}<"$site"
  if ! flock -n "$lock_fd"; then
    echo "release: waiting for another release to $site to finish" >&2
    flock "$lock_fd"
  fi
  touched=1
}

# --rollout N VERSION, --pause VERSION, --resume VERSION, --withdraw VERSION.
change_release() {  # action version [percent]
  local action="$1" wanted="$2" percent="${3:-}" name manifest status changed=() offered=""
  work="$(mktemp -d "${TMPDIR:-/tmp}/mirastel-release.XXXXXX")"
  find_manifest_tool
  local canonical
  # v0.3.0 names 0.3.0, as in the manifests.
  while [[ "$wanted" == v* ]]; do wanted="${wanted#v}"; done
  canonical="$("$tool" version "$wanted")" || refuse "nothing changed"
  lock_site_for_change
  if [ "$action" = withdraw ] && [ ! -d "$site/download/$canonical" ]; then
    refuse "$canonical is not published: there is no folder $site/download/$canonical"
  fi
  for name in latest beta; do
    manifest="$site/download/$name/$manifest_name"
    [ -f "$manifest" ] || continue
    offered+="${offered:+, }$name/ offers $("$tool" version-of "$manifest" 2>/dev/null || echo "no readable version")"
    status=0
    case "$action" in
      rollout) "$tool" amend "$manifest" "$work/$name.json" "$canonical" rollout "$percent" || status=$? ;;
      pause | resume) "$tool" amend "$manifest" "$work/$name.json" "$canonical" "$action" || status=$? ;;
      withdraw)
        "$tool" withdraw "$manifest" "$work/$name.json" "$canonical" "$site/download" "$base_url" \
          $([ "$name" = latest ] && echo --stable) || status=$?
        ;;
    esac
    case "$status" in
      0) changed+=("$name") ;;
      3) ;;
      *) refuse "nothing changed" ;;
    esac
  done
  [ "${#changed[@]}" -gt 0 ] ||
    refuse "$canonical is not the version published under latest/ or beta/ (${offered:-no manifest there}); nothing changed"
  install_manifests "$site" "${changed[@]}"
  published=1
  echo "Changed $canonical ($action${percent:+ $percent}): ${changed[*]/%//$manifest_name}"
}
