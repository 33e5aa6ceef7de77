#!/usr/bin/env bash
# downloads_bench.sh: batch downloads measured against files that an nginx of
# its own serves on loopback (100 files of 1 MiB by default):
#   (a) many event streams on one job: CPU time per delivered event, peak memory;
#   (b) a batch of the files against one curl process fetching them in turn.
#
#   bench/downloads_bench.sh [--short] [--streams 1000] [--rounds 3] [--no-build]
#
# Environment (flags win): BENCH_STREAMS, BENCH_ROUNDS, BENCH_FILES,
# BENCH_BUILD_DIR, BENCH_NGINX_PORT, NGINX (path of the nginx binary), CURL.
#
# Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
# failed to run, 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

streams=${BENCH_STREAMS:-1000}
rounds=${BENCH_ROUNDS:-3}
files=${BENCH_FILES:-100}
build_dir=${BENCH_BUILD_DIR:-$root/build-bench}
nginx_port=${BENCH_NGINX_PORT:-18925}
nginx_bin=${NGINX:-/usr/sbin/nginx}
curl_bin=${CURL:-curl}
build=1

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case $1 in
    --short) streams=100; rounds=1 ;;
    --streams) streams=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --no-build) build=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

. "$(dirname "$0")/lib.sh"

[[ $streams =~ ^[0-9]+$ && $rounds =~ ^[0-9]+$ && $files =~ ^[0-9]+$ ]] ||
  { echo "streams, rounds and files must be whole numbers" >&2; exit 2; }
[ "$streams" -ge 1 ] && [ "$rounds" -ge 1 ] && [ "$files" -ge 1 ] && [ "$files" -le 100 ] ||
  { echo "need streams >= 1, rounds >= 1 and 1 <= files <= 100" >&2; exit 2; }
[ -x "$nginx_bin" ] || die "nginx not found at $nginx_bin (scripts/install-deps.sh installs it)"
command -v "$curl_bin" >/dev/null || die "curl not found"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/downloads_bench.XXXXXX")
nginx_pid=""
bench_pid=""


cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_process "$bench_pid" TERM
  stop_process "$nginx_pid" QUIT
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ------------------------------------------------------------ build

if [ "$build" -eq 1 ]; then
  echo "== building (Release) in $build_dir"
  "$root/scripts/build.sh" "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDEDU_BUILD_TESTS=OFF -DDEDU_BUILD_BENCH=ON \
    >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; die "build failed"; }
fi
bench_bin=$build_dir/bench/dedu_bench_downloads
[ -x "$bench_bin" ] || die "no benchmark binary at $bench_bin"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
[ "$build_type" = Release ] || echo "warning: $build_dir is a '${build_type:-unknown}' build, not Release" >&2

# ------------------------------------------------------------ nginx

port_listening "$nginx_port" && die "port $nginx_port is taken; set BENCH_NGINX_PORT"

# nginx workers may run as another user: let them read the files.
chmod 755 "$tmp"
mkdir -p "$tmp/www/files" "$tmp/nginx/logs"
chmod 755 "$tmp/www" "$tmp/www/files"
for ((i = 0; i < files; i++)); do
  head -c 1048576 /dev/urandom >"$tmp/www/files/f$i.bin"
  chmod 644 "$tmp/www/files/f$i.bin"
done
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;

events {
    worker_connections 1024;
}

http {
    access_log off;
    server_tokens off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65s;
    keepalive_requests 100000;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;

    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/www;
        location /files/ {
            default_type application/octet-stream;
        }
    }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" -t >"$tmp/nginx-test.log" 2>&1 ||
  { cat "$tmp/nginx-test.log" >&2; die "nginx rejected the generated configuration"; }
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" >"$tmp/nginx.out" 2>&1 &
nginx_pid=$!
base=http://127.0.0.1:$nginx_port/files/
for ((i = 0; i < 150; i++)); do
  kill -0 "$nginx_pid" 2>/dev/null || break
  curl -fsS --max-time 1 -o /dev/null "${base}f0.bin" 2>/dev/null && break
  sleep 0.1
done
size=$(curl -fsS --max-time 5 -o /dev/null -w '%{size_download}' "${base}f0.bin") || {
  cat "$tmp/nginx.out" "$tmp/nginx/logs/error.log" >&2 2>/dev/null || true
  die "nginx does not serve ${base}f0.bin"
}
[ "$size" = 1048576 ] || die "nginx served $size bytes instead of 1048576"

# ------------------------------------------------------------ run

echo "== setup"
echo "cpus: $(getconf _NPROCESSORS_ONLN); files: $files x 1 MiB on $base; streams: $streams; rounds: $rounds"
echo "curl: $("$curl_bin" --version | head -n 1)"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$bench_bin" --base "$base" --count "$files" --streams "$streams" --rounds "$rounds" --curl "$curl_bin" \
  --work "$tmp/work" &
bench_pid=$!
rc=0
wait "$bench_pid" || rc=$?
bench_pid=""
[ "$rc" -eq 0 ] || die "the benchmark failed (exit $rc)"
kill -0 "$nginx_pid" 2>/dev/null || die "nginx exited during the run"
