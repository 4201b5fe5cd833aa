#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, process-level tests and the tests in the real
# web engine, all under a private X server; then builds the packages as a distribution would and
# checks them, installing the .deb for real.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests --packaging
cmake --preset ci
cmake --build --preset ci -j"$(nproc)"
# The checks, clang-tidy among them over the tree just built.
scripts/lint.sh
# The page's pure logic (web/*.js) under node's own test runner: no browser, no display.
node --test tests/page/

# -noreset: the server stays up between tests instead of resetting when the last one leaves.
xvfb=(xvfb-run -a -s "-screen 0 1400x1000x24 -noreset")
"${xvfb[@]}" ctest --preset ci -j2 -LE "packages|install"

# The packages, made with the generator packagers use. They ask the install test's loopback
# download site for updates and trust an update key and a repository key made for them (their
# secret halves stay in the build tree), so that the test can sign what it offers; everything
# else is as released.
# MIRASTEL_PACKAGES_SITE_PORT picks another port for a second run on the same machine.
packages_site_port=${MIRASTEL_PACKAGES_SITE_PORT:-47652}
packages_dir=$PWD/build/ci-packages
repo_key_dir=$PWD/build/ci-repository-key
if [ ! -f "$repo_key_dir/secret.asc" ]; then
  rm -rf "$repo_key_dir"
  mkdir -p "$repo_key_dir/gnupg"
  chmod 700 "$repo_key_dir" "$repo_key_dir/gnupg"
  gpg_home=(gpg --batch --quiet --homedir "$repo_key_dir/gnupg" --pinentry-mode loopback --passphrase "")
  "${gpg_home[@]}" --quick-gen-key "Mirastel Test Repository <test@example.org>" ed25519 sign never
  "${gpg_home[@]}" --armor --export >"$repo_key_dir/public.asc"
  "${gpg_home[@]}" --armor --export-secret-keys >"$repo_key_dir/secret.asc"
  gpgconf --homedir "$repo_key_dir/gnupg" --kill gpg-agent
  rm -rf "$repo_key_dir/gnupg"
fi
update_key_dir=$PWD/build/ci-update-key
if [ ! -f "$update_key_dir/updater.key" ]; then
  rm -rf "$update_key_dir"
  mkdir -p "$update_key_dir"
  chmod 700 "$update_key_dir"
  minisign -G -W -f -p "$update_key_dir/updater.pub" -s "$update_key_dir/updater.key" >/dev/null
fi
scripts/package.sh "$packages_dir" -- \
  "-DMIRASTEL_UPDATE_ENDPOINT=https://127.0.0.1:$packages_site_port/download/latest/update-{{target}}-{{arch}}.json" \
  "-DMIRASTEL_UPDATE_PUBKEY=$(base64 -w0 "$update_key_dir/updater.pub")" \
  "-DMIRASTEL_REPO_PUBKEY=$repo_key_dir/public.asc"
# The next version, for the repository tests' upgrade: the same build tree at the next minor
# version, relinked and packed once more (no AppImage).
next_dir=$PWD/build/ci-packages-next
version=$(basename "$packages_dir"/mirastel_*_amd64.deb | sed 's/^mirastel_\([0-9]*\)\.\([0-9]*\)\..*/\1 \2/')
next_version="${version% *}.$((${version#* } + 1)).0"
MIRASTEL_VERSION=$next_version cmake build/package >/dev/null
cmake --build build/package -j"$(nproc)"
rm -rf "$next_dir" build/package/cpack-next
(cd build/package && cpack -G "DEB;RPM" -B "$PWD/cpack-next" >/dev/null)
mkdir -p "$next_dir"
cp build/package/cpack-next/*.deb build/package/cpack-next/*.rpm "$next_dir/"
MIRASTEL_PACKAGES_DIR=$packages_dir MIRASTEL_PACKAGES_SITE_PORT=$packages_site_port \
  MIRASTEL_PACKAGES_NEXT_DIR=$next_dir MIRASTEL_PACKAGES_REPO_KEY=$repo_key_dir/secret.asc \
  MIRASTEL_PACKAGES_UPDATE_KEY=$update_key_dir/updater.key \
  "${xvfb[@]}" ctest --preset ci -L "packages|install"

# --- Benchmarks (bench/README.md) -------------------------------------------------------------
# Built and run once with a small N and short pauses, only so that they keep working: nothing
# here checks a number. They run after the windowed suites, so they have the X display to
# themselves. Chromium is left out here (it would be a large download on every run).
cmake --preset ci -DMIRASTEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci -j"$(nproc)" --target startup_bench dashboard_bench search_bench download_bench
"${xvfb[@]}" sh -c \
  'build/ci/bench/startup_bench --runs 1 --settle-ms 100 --no-chromium &&
   build/ci/bench/dashboard_bench --runs 1 --settle-ms 100 --bookmarks 50 &&
   build/ci/bench/search_bench --runs 1 --bookmarks 50 --calls 5'
# The one benchmark that checks a bound: the updater's download holds its package once.
build/ci/bench/download_bench --runs 1 --mib 8

# --- Sanitizers --------------------------------------------------------------------------------
# The unit and engine suites and the fuzz replays again under the address and undefined-behaviour
# sanitizers (preset asan), and the unit suites whose code hands work between threads (main
# thread, opener, updater) under the thread sanitizer (preset tsan). Only the suites' own targets are
# built. The thread-sanitizer suites need no display and run beside the address-sanitizer ones.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
asan_targets=(fuzz_manifest fuzz_minisign fuzz_install fuzz_scheme fuzz_bridge fuzz_search)
for dir in tests/unit/*/ tests/engine/*/; do
  asan_targets+=("$(basename "$(dirname "$dir")")_$(basename "$dir")_tests")
done
tsan_suites=(unit_support_tests unit_opener_tests unit_updater_tests)
cmake --preset asan >/dev/null
cmake --preset tsan >/dev/null
cmake --build --preset asan -j"$(nproc)" --target "${asan_targets[@]}"
cmake --build --preset tsan -j"$(nproc)" --target "${tsan_suites[@]}"
(
  for suite in "${tsan_suites[@]}"; do "build/tsan/tests/$suite" --gtest_brief=1 || exit 1; done
) > build/tsan/suites.log 2>&1 &
tsan_run=$!
asan_status=0
ctest --test-dir build/asan -L '^(unit|fuzz)$' -j2 --output-on-failure --no-tests=error --timeout 600 \
  || asan_status=$?
# The desktop stack the engine tests load keeps caches that the leak checker reports.
LSAN_OPTIONS="suppressions=$PWD/tests/lsan-engine.supp:print_suppressions=0" \
  "${xvfb[@]}" \
  ctest --test-dir build/asan -L '^engine$' -j2 --output-on-failure --no-tests=error --timeout 600 \
  || asan_status=$?
tsan_status=0
wait "$tsan_run" || tsan_status=$?
cat build/tsan/suites.log
[ "$asan_status" -eq 0 ] && [ "$tsan_status" -eq 0 ]
