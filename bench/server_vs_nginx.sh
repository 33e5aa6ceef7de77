#!/usr/bin/env bash
# server_vs_nginx.sh: loads GET /health of the loopback server and the same
# reply served by nginx with wrk, over keep-alive connections, and compares
# requests per second and p99 latency.
#
#   bench/server_vs_nginx.sh [--short] [--rounds 2] [--duration 10s]
#       [--connections 64] [--threads 2] [--warmup 3s] [--nginx-port 18924]
#       [--out-dir bench/out] [--build-dir build-bench] [--no-build]
#
# --short: one round of 3s with 16 connections after a warm-up of 1s. Each
# option is also a BENCH_* variable (BENCH_ROUNDS, BENCH_NGINX_PORT,
# BENCH_NO_BUILD=1 ...; flags win); NGINX and WRK name the programs.
#
# Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
# failed to run, 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"

options=(rounds=2 duration=10s connections=64 threads=2 warmup=3s nginx-port=18924 "out-dir=$root/bench/out")
short_options=(rounds=1 duration=3s connections=16 warmup=1s)
parse_options "$@"
nginx_bin=${NGINX:-/usr/sbin/nginx}
wrk_bin=${WRK:-wrk}

readonly SERVER_PORT=18923
readonly GOAL_RPS_RATIO=0.8
readonly GOAL_P99_RATIO=2.0

[[ $connections =~ ^[0-9]+$ && $threads =~ ^[0-9]+$ && $nginx_port =~ ^[0-9]+$ ]] ||
  usage_error "connections, threads and the nginx port must be whole numbers"
[ "$threads" -ge 1 ] && [ "$connections" -ge "$threads" ] || usage_error "need threads >= 1 and connections >= threads"
[[ $duration =~ ^[0-9]+[smh]?$ && $warmup =~ ^[0-9]+[smh]?$ ]] || usage_error "durations look like 10s, 1m"

command -v "$wrk_bin" >/dev/null || die "wrk not found (scripts/install-deps.sh installs it)"
[ -x "$nginx_bin" ] || die "nginx not found at $nginx_bin (scripts/install-deps.sh installs it)"
command -v curl >/dev/null || die "curl not found"

# ------------------------------------------------------------ processes

tmp=$(mktemp -d "${TMPDIR:-/tmp}/server_vs_nginx.XXXXXX")
server_pid=""
nginx_pid=""
wrk_pid=""


cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_process "$wrk_pid" TERM
  stop_process "$server_pid" TERM
  # nginx: QUIT is a graceful stop; the master takes its workers with it.
  stop_process "$nginx_pid" QUIT
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ------------------------------------------------------------ build

[ "$build" -eq 1 ] && build_release "$build_dir" "$tmp/build.log"
find_server_bin "$build_dir"

# ------------------------------------------------------------ servers

port_listening "$SERVER_PORT" && die "port $SERVER_PORT is taken (is the assistant already running?); stop it first"
port_listening "$nginx_port" && die "port $nginx_port is taken; pick a free one with --nginx-port"

server_url=http://127.0.0.1:$SERVER_PORT/health
nginx_url=http://127.0.0.1:$nginx_port/health

"$server_bin" >"$tmp/server.log" 2>&1 &
server_pid=$!
if ! await_ready "$server_url" "$server_pid"; then
  cat "$tmp/server.log" >&2
  die "the assistant did not answer on $server_url"
fi
# The listener must be ours, not a process that took the port meanwhile.
if ss -Hltnp "sport = :$SERVER_PORT" 2>/dev/null | grep -q "pid="; then
  ss -Hltnp "sport = :$SERVER_PORT" | grep -q "pid=$server_pid," ||
    die "port $SERVER_PORT is served by another process"
fi

body=$(curl -fsS --max-time 5 "$server_url") || die "GET $server_url failed"
content_type=$(curl -fsS --max-time 5 -o /dev/null -w '%{content_type}' "$server_url")
[ "$content_type" = application/json ] || die "unexpected Content-Type from the assistant: $content_type"
case $body in
  *'$'*) die "the health body contains '\$', which nginx would read as a variable" ;;
esac

# Worker threads of the runtime: max(2, hardware_concurrency).
cpus=$(getconf _NPROCESSORS_ONLN)
workers=$((cpus > 2 ? cpus : 2))
server_threads=$(ls "/proc/$server_pid/task" | wc -l)

escaped=${body//\\/\\\\}
escaped=${escaped//\'/\\\'}
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;

events {
    worker_connections 4096;
}

http {
    access_log off;
    server_tokens off;
    keepalive_timeout 65s;
    keepalive_requests 100000000;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;

    server {
        listen 127.0.0.1:$nginx_port;
        location = /health {
            default_type application/json;
            return 200 '$escaped';
        }
    }
}
EOF
# -e: the error log before the configuration is read goes to the temp folder too.
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" -t >"$tmp/nginx-test.log" 2>&1 ||
  { cat "$tmp/nginx-test.log" >&2; die "nginx rejected the generated configuration"; }
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" >"$tmp/nginx.out" 2>&1 &
nginx_pid=$!
if ! await_ready "$nginx_url" "$nginx_pid"; then
  cat "$tmp/nginx.out" "$tmp/nginx/logs/error.log" >&2 2>/dev/null || true
  die "nginx did not answer on $nginx_url"
fi
nginx_body=$(curl -fsS --max-time 5 "$nginx_url") || die "GET $nginx_url failed"
[ "$nginx_body" = "$body" ] || die "nginx serves a different body: $nginx_body"
nginx_type=$(curl -fsS --max-time 5 -o /dev/null -w '%{content_type}' "$nginx_url")
[ "$nginx_type" = application/json ] || die "unexpected Content-Type from nginx: $nginx_type"

# ------------------------------------------------------------ load

stamp=$(date +%Y%m%d-%H%M%S)
run_dir=$out_dir/server_vs_nginx-$stamp
mkdir -p "$run_dir"
cp "$tmp/nginx/nginx.conf" "$run_dir/nginx.conf"

echo "== setup"
echo "cpus: $cpus; assistant worker threads: $workers (process threads now: $server_threads); nginx workers: $workers"
echo "wrk: -t$threads -c$connections -d$duration --latency (keep-alive); warm-up $warmup each; rounds: $rounds"
echo "body (${#body} bytes): $body"
echo "raw wrk output: $run_dir"

# Runs wrk in the background and waits, so a signal is handled at once.
wrk_to() {
  local file=$1; shift
  "$wrk_bin" "$@" >"$file" 2>&1 &
  wrk_pid=$!
  local rc=0
  wait "$wrk_pid" || rc=$?
  wrk_pid=""
  return "$rc"
}

# Prints "<rps> <p99 ms> <requests> <non-2xx> <socket errors>" for a wrk output.
parse_wrk() {
  awk '
    function ms(v,   n, u) {
      n = v; sub(/[a-z]+$/, "", n); u = v; sub(/^[0-9.]+/, "", u)
      if (u == "us") return n / 1000
      if (u == "ms") return n
      if (u == "s") return n * 1000
      if (u == "m") return n * 60000
      if (u == "h") return n * 3600000
      return -1
    }
    /^Requests\/sec:/ { rps = $2 }
    /^[ \t]+99(\.000)?%/ { p99 = ms($2) }
    /requests in/ { reqs = $1 }
    /Non-2xx or 3xx responses:/ { non2xx = $NF }
    /Socket errors:/ { gsub(/,/, ""); errs = $4 + $6 + $8 + $10 }
    END {
      if (rps == "" || p99 == "" || p99 < 0) exit 1
      printf "%s %.3f %s %d %d\n", rps, p99, reqs, non2xx, errs
    }' "$1"
}

declare -A rps_sum=() p99_sum=() rps_list=() p99_list=()

run_wrk() {
  local name=$1 url=$2 round=$3 file
  file=$run_dir/$name-round$round.txt
  wrk_to "$file" -t"$threads" -c"$connections" -d"$duration" --latency "$url" ||
    { cat "$file" >&2; die "wrk failed against $name"; }
  local parsed
  parsed=$(parse_wrk "$file") || { cat "$file" >&2; die "could not read wrk's output for $name"; }
  local rps p99 reqs non2xx errs
  read -r rps p99 reqs non2xx errs <<<"$parsed"
  [ "$non2xx" -eq 0 ] || { cat "$file" >&2; die "$name answered $non2xx requests with a non-2xx status"; }
  [ "$errs" -eq 0 ] || echo "warning: $name: $errs socket errors (see $file)" >&2
  kill -0 "$server_pid" 2>/dev/null || die "the assistant exited during the run"
  kill -0 "$nginx_pid" 2>/dev/null || die "nginx exited during the run"
  printf '  round %d  %-9s %12.1f req/s   p99 %8.3f ms   (%s requests)\n' "$round" "$name" "$rps" "$p99" "$reqs"
  rps_sum[$name]=$(awk -v a="${rps_sum[$name]:-0}" -v b="$rps" 'BEGIN { printf "%.6f", a + b }')
  p99_sum[$name]=$(awk -v a="${p99_sum[$name]:-0}" -v b="$p99" 'BEGIN { printf "%.6f", a + b }')
  rps_list[$name]+=" $rps"
  p99_list[$name]+=" $p99"
}

echo "== warm-up"
for target in "assistant $server_url" "nginx $nginx_url"; do
  set -- $target
  wrk_to "$run_dir/$1-warmup.txt" -t"$threads" -c"$connections" -d"$warmup" "$2" ||
    { cat "$run_dir/$1-warmup.txt" >&2; die "wrk warm-up failed against $1"; }
done

echo "== load"
for ((r = 1; r <= rounds; r++)); do
  # Alternate the order so neither server always runs on a warmer machine.
  if ((r % 2 == 1)); then
    run_wrk assistant "$server_url" "$r"
    run_wrk nginx "$nginx_url" "$r"
  else
    run_wrk nginx "$nginx_url" "$r"
    run_wrk assistant "$server_url" "$r"
  fi
done

# ------------------------------------------------------------ verdict

mean() { awk -v s="$1" -v n="$rounds" 'BEGIN { printf "%.3f", s / n }'; }
a_rps=$(mean "${rps_sum[assistant]}")
n_rps=$(mean "${rps_sum[nginx]}")
a_p99=$(mean "${p99_sum[assistant]}")
n_p99=$(mean "${p99_sum[nginx]}")
rps_ratio=$(awk -v a="$a_rps" -v b="$n_rps" 'BEGIN { printf "%.3f", a / b }')
p99_ratio=$(awk -v a="$a_p99" -v b="$n_p99" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
rps_ok=$(awk -v r="$rps_ratio" -v g="$GOAL_RPS_RATIO" 'BEGIN { print (r >= g ? "PASS" : "FAIL") }')
p99_ok=$(awk -v r="$p99_ratio" -v g="$GOAL_P99_RATIO" 'BEGIN { print (r <= g ? "PASS" : "FAIL") }')

echo "== results (mean of $rounds round(s); wrk -t$threads -c$connections -d$duration)"
printf '  %-9s %12.1f req/s   p99 %8.3f ms\n' assistant "$a_rps" "$a_p99"
printf '  %-9s %12.1f req/s   p99 %8.3f ms\n' nginx "$n_rps" "$n_p99"
printf '  rps ratio assistant/nginx: %s (goal >= %s)  %s\n' "$rps_ratio" "$GOAL_RPS_RATIO" "$rps_ok"
printf '  p99 ratio assistant/nginx: %s (goal <= %s)  %s\n' "$p99_ratio" "$GOAL_P99_RATIO" "$p99_ok"
{
  echo "assistant rps:${rps_list[assistant]}  p99_ms:${p99_list[assistant]}"
  echo "nginx rps:${rps_list[nginx]}  p99_ms:${p99_list[nginx]}"
  echo "mean assistant rps=$a_rps p99_ms=$a_p99; nginx rps=$n_rps p99_ms=$n_p99"
  echo "rps_ratio=$rps_ratio ($rps_ok) p99_ratio=$p99_ratio ($p99_ok)"
} >"$run_dir/summary.txt"

if [ "$rps_ok" = PASS ] && [ "$p99_ok" = PASS ]; then
  echo "VERDICT: PASS"
else
  echo "VERDICT: FAIL (the assistant misses a goal)"
fi
