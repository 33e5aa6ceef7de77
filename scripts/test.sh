#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# then the tests again under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer, then each fuzz target for a minute, then the
# Windows build (mingw-w64) with its tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
# The tests talk to loopback servers only; a proxy from the environment must not get in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

run_suite() {
  local dir=$1; shift
  "$root/scripts/build.sh" "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== tests"
run_suite "$root/build"
echo "== tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" run_suite "$root/build-tsan" -DDEDU_SANITIZE=thread
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" run_suite "$root/build-asan" -DDEDU_SANITIZE=address
echo "== fuzzing"
"$root/scripts/fuzz.sh"
echo "== Windows build (mingw-w64), tests under Wine"
(cd "$root" && cmake --preset mingw-wine >/dev/null && cmake --build --preset mingw-wine -j "$jobs")
"$root/scripts/wine-test.sh" "$root/build-windows" -j "$jobs" --timeout 300
