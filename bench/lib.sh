# Shared by the benchmark scripts; sourced, not run.

# Prints the script's leading comment block.
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

usage_error() { echo "$(basename "$0" .sh): $*" >&2; usage >&2; exit 2; }

# Reads the options, the same in every benchmark (bench/README.md). A script
# lists its own in `options` as name=default, and what --short sets in
# `short_options` as name=value, then calls parse_options "$@". Each option
# is --name VALUE on the command line and BENCH_NAME (upper case, '_' for '-')
# in the environment, and lands in the variable name ('_' for '-'). A flag
# wins over --short, --short over the environment. Every script also takes
# --rounds N, --build-dir DIR (default build-bench), --no-build
# (BENCH_NO_BUILD=1; sets build=0) and -h/--help.
parse_options() {
  local _spec _name _var _short=0
  local -A _given=() _known=()
  for _spec in "${options[@]}" "build-dir=$root/build-bench"; do
    _name=${_spec%%=*}
    _var=BENCH_${_name^^}
    _var=${_var//-/_}
    _known[$_name]=1
    printf -v "${_name//-/_}" '%s' "${!_var:-${_spec#*=}}"
  done
  case ${BENCH_NO_BUILD:-0} in
    0) build=1 ;;
    1) build=0 ;;
    *) usage_error "BENCH_NO_BUILD is 0 or 1" ;;
  esac
  while [ $# -gt 0 ]; do
    case $1 in
      --short) _short=1 ;;
      --no-build) build=0 ;;
      -h | --help) usage; exit 0 ;;
      --*)
        _name=${1#--}
        [ -n "${_known[$_name]:-}" ] || usage_error "unknown argument: $1"
        [ $# -ge 2 ] || usage_error "$1 needs a value"
        _given[$_name]=$2
        shift
        ;;
      *) usage_error "unknown argument: $1" ;;
    esac
    shift
  done
  if [ "$_short" -eq 1 ]; then
    for _spec in "${short_options[@]}"; do
      _name=${_spec%%=*}
      printf -v "${_name//-/_}" '%s' "${_spec#*=}"
    done
  fi
  for _name in "${!_given[@]}"; do printf -v "${_name//-/_}" '%s' "${_given[$_name]}"; done
  [[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] || usage_error "rounds must be a whole number >= 1"
}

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

# Checks that the program $2 of the build in $1 is there, and warns when that
# build is not Release.
check_release_binary() {
  local dir=$1 bin=$2 build_type
  [ -x "$bin" ] || die "no program at $bin"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  [ "$build_type" = Release ] || echo "warning: $dir is a '${build_type:-unknown}' build, not Release" >&2
}

# Checks the API-only server (no desktop) built in $1 and sets server_bin.
find_server_bin() {
  server_bin=$1/dedu_api_server
  check_release_binary "$1" "$server_bin"
}
