#!/usr/bin/env bash
# The house checks:
#   - every C++ file is formatted as .clang-format says (with the clang-format of Debian 12, so
#     that everyone formats alike);
#   - the page's scripts (web/*.js), the scripts the program injects into pages (src/**/*.js) and
#     the page's own tests pass eslint (eslint.config.mjs); eslint comes from the npm registry at
#     the versions package-lock.json pins, installed into node_modules/ by `npm ci` whenever the
#     lock file changed;
#   - every shell script passes shellcheck (the packaging's maintainer scripts too, with their
#     build-time placeholders filled in);
#   - the C++ passes the checks of .clang-tidy, over the compile database of a built tree
#     (build/ci, or the tree MIRASTEL_TIDY_TREE names): about two minutes on four cores.
# Usage: scripts/lint.sh [--fix]   (--fix reformats the C++ files first; other findings are fixed
#                                   by hand)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=clang-format-14
mapfile -t cpp_files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i "${cpp_files[@]}"
else
  "$clang_format" --dry-run -Werror "${cpp_files[@]}"
fi

installed_lock=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$installed_lock"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$installed_lock"
fi
node_modules/.bin/eslint --max-warnings 0 .

# A script that another one sources (named by a `# shellcheck source=` line there) is checked as
# part of that one, with the variables it sets.
mapfile -t sourced < <(git grep -h -o '^ *# shellcheck source=[^ ]*' -- '*.sh' | sed 's/.*source=//' | sort -u)
shell_files=()
while read -r file; do
  printf '%s\n' "${sourced[@]}" | grep -qxF "$file" || shell_files+=("$file")
done < <(git ls-files '*.sh' .ci/run)
shellcheck -x -a "${shell_files[@]}"
# The sources text that the build puts into postinst ends with its own new line.
for template in packaging/debian/postinst.in packaging/debian/postrm.in; do
  sed -e 's/@MIRASTEL_APT_SOURCES@/placeholder\n/' -e 's/@[A-Z_]*@/placeholder/g' "$template" | shellcheck -s sh -
done

tree=${MIRASTEL_TIDY_TREE:-build/ci}
if [ ! -f "$tree/compile_commands.json" ]; then
  echo "lint: clang-tidy needs a built tree: $tree/compile_commands.json is missing" \
    "(cmake --preset ci && cmake --build --preset ci)" >&2
  exit 1
fi
# clang-tidy 16 is the first that reads the code (C++23 with GCC 12's library); it takes the
# build's own commands with the language level spelt as it knows it, and is told the concepts
# level that GCC 12's <expected> asks for, which it implements but does not announce.
tidy_dir=$tree/clang-tidy
mkdir -p "$tidy_dir"
sed -e 's/-std=c++23/-std=c++2b/g' -e 's/ -Werror//g' "$tree/compile_commands.json" >"$tidy_dir/compile_commands.json"
run-clang-tidy-16 -quiet -j "${MIRASTEL_TIDY_JOBS:-4}" -p "$tidy_dir" \
  -extra-arg=-Wno-builtin-macro-redefined -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  "^$PWD/(src|tests|tools|fuzz|bench)/" >"$tidy_dir/findings.txt" 2>&1 || {
  grep -E -A3 '(warning|error): .*\[[a-z-]+.*\]$' "$tidy_dir/findings.txt" >&2 || cat "$tidy_dir/findings.txt" >&2
  exit 1
}
