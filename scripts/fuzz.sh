#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets (fuzz/, clang's libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ and runs each
# for SECONDS, as many at once as there are cores, starting from its committed
# seed corpus. Without SECONDS the fuzzing itself takes about a minute: each
# target gets 60 s when all run at once, less when they take turns (30 s each
# in two rounds on 2 cores). Fails when a target finds a crash; the
# input that crashed is kept in build-fuzz/artifacts/. Inputs found on the
# way stay in build-fuzz/corpus/ (a later run starts from them too); copy a
# useful one into fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
"$root/scripts/install-deps.sh"

echo "== building the fuzz targets in $build"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${jobs:-$(nproc)}"

# target:max_len
targets=(records:4096 data_url:4096 paths:1024 http:8192)
cores=$(nproc)
rounds=$(((${#targets[@]} + cores - 1) / cores))
seconds=${1:-$((60 / rounds))}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one target; its log is build-fuzz/<target>.log, its exit status
# build-fuzz/<target>.status.
fuzz() {
  local t=${1%%:*} max_len=${1#*:} status=0
  mkdir -p "$build/corpus/$t"
  "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -max_len="$max_len" \
    -dict="$root/fuzz/dict/$t.dict" -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
    "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$build/$t.log" 2>&1 || status=$?
  echo "$status" >"$build/$t.status"
}

# As many targets at once as there are cores, each single-threaded.
echo "== fuzzing ${targets[*]%%:*} for ${seconds}s each, $cores at a time"
for entry in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  fuzz "$entry" &
done
wait
failed=()
for entry in "${targets[@]}"; do
  t=${entry%%:*}
  log=$build/$t.log
  if [ "$(cat "$build/$t.status")" = 0 ]; then
    printf '%-9s %s execs in %s s\n' "$t" \
      "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")" \
      "$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")"
  else
    failed+=("$t")
    tail -n 60 "$log"
    echo "!! $t failed; log: $log; inputs: $(ls "$build/artifacts/$t-"* 2>/dev/null | tr '\n' ' ')"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
