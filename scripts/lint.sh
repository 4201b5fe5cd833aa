#!/usr/bin/env bash
# Checks that need no build: every C++ file is formatted as .clang-format says (with the
# clang-format of Debian 12, so that everyone formats alike).
# Usage: scripts/lint.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=clang-format-14
mapfile -t cpp_files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i "${cpp_files[@]}"
else
  "$clang_format" --dry-run -Werror "${cpp_files[@]}"
fi
