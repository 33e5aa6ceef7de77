# Shared by the benchmark scripts; sourced, not run.

# Sends sig to pid and waits for it to end; kills it after 10 seconds.
stop_process() {
  local pid=$1 sig=$2 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$(basename "$0"): pid $pid did not stop on SIG$sig; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

die() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

port_listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# Waits until url answers 200, while pid lives; 15 seconds at most.
await_ready() {
  local url=$1 pid=$2 i
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    curl -fsS --max-time 1 -o /dev/null "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Builds the program in Release into $1, its log in $2.
build_release() {
  local dir=$1 log=$2
  echo "== building (Release) in $dir"
  "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DDEDU_BUILD_TESTS=OFF -DDEDU_BUILD_BENCH=ON >"$log" 2>&1 ||
    { cat "$log" >&2; die "build failed"; }
}

# Checks the API-only server (no desktop) built in $1 and sets server_bin.
find_server_bin() {
  local dir=$1 build_type
  server_bin=$dir/dedu_api_server
  [ -x "$server_bin" ] || die "no server binary at $server_bin"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  [ "$build_type" = Release ] || echo "warning: $dir is a '${build_type:-unknown}' build, not Release" >&2
}
