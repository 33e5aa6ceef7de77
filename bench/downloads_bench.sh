#!/usr/bin/env bash
# downloads_bench.sh: batch downloads measured against files that an nginx of
# its own serves on loopback (100 files of 1 MiB by default):
#   (a) many event streams on one job: CPU time per delivered event, peak memory;
#   (b) a batch of the files against one curl process fetching them in turn.
#
#   bench/downloads_bench.sh [--short] [--rounds 3] [--streams 1000]
#       [--files 100] [--nginx-port 18925] [--build-dir build-bench] [--no-build]
#
# --short: 100 streams, one round. Each option is also a BENCH_* variable
# (BENCH_ROUNDS, BENCH_STREAMS, BENCH_NO_BUILD=1 ...; flags win); NGINX and
# CURL name the programs.
#
# Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
# failed to run, 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"

options=(rounds=3 streams=1000 files=100 nginx-port=18925)
short_options=(rounds=1 streams=100)
parse_options "$@"
nginx_bin=${NGINX:-/usr/sbin/nginx}
curl_bin=${CURL:-curl}

[[ $streams =~ ^[0-9]+$ && $files =~ ^[0-9]+$ && $nginx_port =~ ^[0-9]+$ ]] ||
  usage_error "streams, files and the nginx port must be whole numbers"
[ "$streams" -ge 1 ] && [ "$files" -ge 1 ] && [ "$files" -le 100 ] || usage_error "need streams >= 1 and 1 <= files <= 100"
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

[ "$build" -eq 1 ] && build_release "$build_dir" "$tmp/build.log"
bench_bin=$build_dir/bench/dedu_bench_downloads
check_release_binary "$build_dir" "$bench_bin"

# ------------------------------------------------------------ nginx

port_listening "$nginx_port" && die "port $nginx_port is taken; pick a free one with --nginx-port"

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
