#!/usr/bin/env bash
# Checks that need no build: every C++ file is formatted as .clang-format says (with the
# clang-format of Debian 12, so that everyone formats alike), and the page's scripts (web/*.js)
# and the scripts the program injects into pages (src/**/*.js) pass eslint (eslint.config.mjs).
# eslint comes from the npm registry at the versions package-lock.json pins, installed into
# node_modules/ by `npm ci` whenever the lock file changed.
# Usage: scripts/lint.sh [--fix]   (--fix reformats the C++ files; script findings are fixed by hand)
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
