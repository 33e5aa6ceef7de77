#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (warnings are errors there; third-party headers come in as system headers,
# so theirs are not shown), then the tests again under ThreadSanitizer and
# under AddressSanitizer with UndefinedBehaviorSanitizer, then the fuzz
# targets, then the Windows build (mingw-w64) with its tests under Wine. Ends
# with one line per phase and its duration, and the total; after a failure,
# the phases so far and the one that failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# The tests talk to loopback servers only; a proxy from the environment must not get in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# The phase under way, the lines of those done, and where the run began.
phase="" phase_start=0 phase_detail="" run_start=$SECONDS
done_lines=()

seconds_text() { printf '%4d s (%d:%02d)' "$1" $(($1 / 60)) $(($1 % 60)); }

begin_phase() {
  phase=$1 phase_start=$SECONDS phase_detail=""
  echo "== $phase"
}

end_phase() {
  done_lines+=("$(printf '%-18s %s%s' "$phase" "$(seconds_text $((SECONDS - phase_start)))" "$phase_detail")")
  phase=""
}

report() {
  local status=$?
  local failed=$phase
  [ -n "$phase" ] && end_phase
  echo "== phase times"
  local line
  for line in "${done_lines[@]}"; do echo "$line"; done
  printf '%-18s %s\n' "total" "$(seconds_text $((SECONDS - run_start)))"
  if [ "$status" -ne 0 ]; then
    echo "failed in phase: ${failed:-(between phases)}, exit status $status"
  fi
}
trap report EXIT

# Builds a tree and runs its tests; the phase line gets both durations.
run_suite() {
  local dir=$1; shift
  local t0=$SECONDS
  "$root/scripts/build.sh" "$dir" "$@"
  local built=$((SECONDS - t0))
  phase_detail=", build $built s"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
  phase_detail=", build $built s, tests $((SECONDS - t0 - built)) s"
}

begin_phase "dependencies"
"$root/scripts/install-deps.sh"
end_phase

begin_phase "normal"
run_suite "$root/build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
end_phase

begin_phase "ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  run_suite "$root/build-tsan" -DDEDU_SANITIZE=thread
end_phase

begin_phase "AddressSanitizer"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" run_suite "$root/build-asan" -DDEDU_SANITIZE=address
end_phase

begin_phase "fuzzing"
"$root/scripts/fuzz.sh"
end_phase

begin_phase "Windows"
(cd "$root" && cmake --preset mingw-wine >/dev/null && cmake --build --preset mingw-wine -j "$jobs")
"$root/scripts/wine-test.sh" "$root/build-windows" -j "$jobs" --timeout 300
end_phase
