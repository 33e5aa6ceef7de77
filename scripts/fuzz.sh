#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets (fuzz/, clang's libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ and runs each
# for SECONDS (default 60), starting from its committed seed corpus. Fails
# when a target finds a crash; the input that crashed is kept in
# build-fuzz/artifacts/. Inputs found on the way stay in build-fuzz/corpus/
# (a later run starts from them too); copy a useful one into fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac
build=$root/build-fuzz
"$root/scripts/install-deps.sh"

echo "== building the fuzz targets in $build"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${jobs:-$(nproc)}"

# target:max_len
targets=(records:4096 data_url:4096 paths:1024 http:8192)
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for entry in "${targets[@]}"; do
  t=${entry%%:*}
  max_len=${entry#*:}
  mkdir -p "$build/corpus/$t"
  log=$build/$t.log
  echo "== fuzzing $t for ${seconds}s"
  if "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -max_len="$max_len" \
      -dict="$root/fuzz/dict/$t.dict" -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
      "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tail -1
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
