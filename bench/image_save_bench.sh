#!/usr/bin/env bash
# image_save_bench.sh: saves a 64 MiB picture through POST /api/images/save,
# (a) from a data: URL and (b) downloaded from a local nginx, and compares the
# wall time and the assistant's peak resident memory with the floor on the
# same data: `base64 -d` of the payload into a file, and `curl -o` of the
# same download.
#
#   bench/image_save_bench.sh [--short] [--rounds 3] [--nginx-port 18924]
#       [--out-dir bench/out] [--tmpdir DIR] [--build-dir build-bench] [--no-build]
#
# --short: one round. --tmpdir: where the payload and the saved files go
# (default $TMPDIR or /tmp). Each option is also a BENCH_* variable
# (BENCH_ROUNDS, BENCH_TMPDIR, BENCH_NO_BUILD=1 ...; flags win); NGINX names
# the program.
#
# Exit code: 0 when the benchmark ran (whatever the verdict), 1 when something
# failed to run, 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"

options=(rounds=3 nginx-port=18924 "out-dir=$root/bench/out" "tmpdir=${TMPDIR:-/tmp}")
short_options=(rounds=1)
parse_options "$@"
nginx_bin=${NGINX:-/usr/sbin/nginx}

readonly SERVER_PORT=18923
readonly ORIGIN=http://localhost:5555
readonly PICTURE_BYTES=67108864  # 64 MiB, the largest picture the route accepts
# Both saves stream into the file: neither the body nor the picture is held.
declare -A GOAL_TIME_RATIO=([data]=1.5 [url]=1.3)
readonly GOAL_PEAK_KIB=$((48 * 1024))

[[ $nginx_port =~ ^[0-9]+$ ]] || usage_error "the nginx port must be a whole number"
[ -x "$nginx_bin" ] || die "nginx not found at $nginx_bin (scripts/install-deps.sh installs it)"
for tool in curl base64 cmp ss; do command -v "$tool" >/dev/null || die "$tool not found"; done

# ------------------------------------------------------------ processes

tmp=$(mktemp -d "$tmpdir/image_save_bench.XXXXXX")
server_pid=""
nginx_pid=""


cleanup() {
  local rc=$?
  trap - EXIT INT TERM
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

port_listening "$SERVER_PORT" && die "port $SERVER_PORT is taken (is the assistant already running?); stop it first"
port_listening "$nginx_port" && die "port $nginx_port is taken; pick a free one with --nginx-port"

# ------------------------------------------------------------ data

echo "== preparing a $PICTURE_BYTES-byte picture and its payloads in $tmp"
mkdir -p "$tmp/www" "$tmp/save" "$tmp/floor"
head -c "$PICTURE_BYTES" /dev/urandom >"$tmp/www/picture.bin"
# nginx workers started by root run as an unprivileged user: let them read it.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/picture.bin"
base64 -w0 "$tmp/www/picture.bin" >"$tmp/payload.b64"
{
  printf '{"mode":"data","data_url":"data:image/png;base64,'
  cat "$tmp/payload.b64"
  printf '","filename":"from-data.png"}'
} >"$tmp/data-request.json"
download_url=http://127.0.0.1:$nginx_port/picture.bin
printf '{"mode":"url","url":"%s","filename":"from-url.png"}' "$download_url" >"$tmp/url-request.json"
data_body_bytes=$(stat -c %s "$tmp/data-request.json")

# ------------------------------------------------------------ servers

mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;

events {
    worker_connections 64;
}

http {
    access_log off;
    server_tokens off;
    sendfile on;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;

    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/www;
        default_type application/octet-stream;
    }
}
EOF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" -t >"$tmp/nginx-test.log" 2>&1 ||
  { cat "$tmp/nginx-test.log" >&2; die "nginx rejected the generated configuration"; }
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" >"$tmp/nginx.out" 2>&1 &
nginx_pid=$!
await_ready "$download_url" "$nginx_pid" ||
  { cat "$tmp/nginx.out" "$tmp/nginx/logs/error.log" >&2 2>/dev/null || true; die "nginx did not answer on $download_url"; }

# A fresh assistant, so that its peak memory belongs to one request.
start_server() {
  stop_process "$server_pid" TERM
  server_pid=""
  QV_ASSISTANT_SAVE_ROOT=$tmp/save "$server_bin" >>"$tmp/server.log" 2>&1 &
  server_pid=$!
  await_ready "http://127.0.0.1:$SERVER_PORT/health" "$server_pid" ||
    { cat "$tmp/server.log" >&2; die "the assistant did not answer on port $SERVER_PORT"; }
  if ss -Hltnp "sport = :$SERVER_PORT" 2>/dev/null | grep -q "pid="; then
    ss -Hltnp "sport = :$SERVER_PORT" | grep -q "pid=$server_pid," || die "port $SERVER_PORT is served by another process"
  fi
}

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

now_ns() { date +%s%N; }
ms_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }

# Keep the inputs in the page cache for every contender alike.
cat "$tmp/www/picture.bin" "$tmp/payload.b64" "$tmp/data-request.json" >/dev/null

# ------------------------------------------------------------ runs

stamp=$(date +%Y%m%d-%H%M%S)
run_dir=$out_dir/image_save_bench-$stamp
mkdir -p "$run_dir"
cp "$tmp/nginx/nginx.conf" "$run_dir/nginx.conf"

declare -A times=() walls=() peaks=()

# Saves through the route: name, request file, saved file. Records the wall
# time and the assistant's VmHWM; checks the reply and the saved bytes.
run_save() {
  local name=$1 request=$2 saved=$3 round=$4 start wall ms reply base peak
  rm -f "$saved"
  start_server
  base=$(status_kib "$server_pid" VmRSS)
  start=$(now_ns)
  # curl reads the whole --data-binary file into memory before it connects;
  # %{time_total} counts from connecting to the reply's last byte, so the
  # request time leaves that client-side loading out.
  curl -sS --max-time 120 -X POST -H "Origin: $ORIGIN" -H 'Content-Type: application/json' -H 'Expect:' \
    --data-binary "@$request" -o "$tmp/reply.json" -w '%{time_total}' \
    "http://127.0.0.1:$SERVER_PORT/api/images/save" >"$tmp/time_total" || die "$name: the request failed"
  wall=$(ms_since "$start")
  ms=$(awk '{ printf "%.1f", $1 * 1000 }' "$tmp/time_total")
  reply=$(cat "$tmp/reply.json")
  peak=$(status_kib "$server_pid" VmHWM)
  case $reply in
    '{"code":0,'*) ;;
    *) die "$name: the assistant refused: ${reply:0:300}" ;;
  esac
  cmp -s "$saved" "$tmp/www/picture.bin" || die "$name: the saved file differs from the picture"
  echo "$reply" >"$run_dir/$name-round$round.json"
  printf '  round %d  %-9s %9s ms (curl process %s ms)   peak RSS %7d KiB (%.1f MiB; %.1f MiB at rest)\n' "$round" \
    "$name" "$ms" "$wall" "$peak" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$base" 'BEGIN { print k / 1024 }')"
  times[$name]+=" $ms"
  walls[$name]+=" $wall"
  peaks[$name]+=" $peak"
}

# Times a floor command: name, then the command.
run_floor() {
  local name=$1 round=$2 start ms
  shift 2
  start=$(now_ns)
  "$@" || die "$name failed"
  ms=$(ms_since "$start")
  cmp -s "$tmp/floor/out.bin" "$tmp/www/picture.bin" || die "$name: wrong output"
  rm -f "$tmp/floor/out.bin"
  printf '  round %d  %-9s %9s ms\n' "$round" "$name" "$ms"
  times[$name]+=" $ms"
}

decode_floor() { base64 -d "$tmp/payload.b64" >"$tmp/floor/out.bin"; }
download_floor() { curl -fsS --max-time 120 -o "$tmp/floor/out.bin" "$download_url"; }

echo "== setup"
echo "picture: $PICTURE_BYTES bytes (random); data: request body $data_body_bytes bytes; download: $download_url (nginx, sendfile)"
echo "files in: $tmp ($(df -T "$tmp" | awk 'NR == 2 { print $2 }')); rounds: $rounds; a fresh assistant for every save"
echo "raw output: $run_dir"

echo "== runs"
for ((r = 1; r <= rounds; r++)); do
  run_save data "$tmp/data-request.json" "$tmp/save/from-data.png" "$r"
  run_floor base64-d "$r" decode_floor
  run_save url "$tmp/url-request.json" "$tmp/save/from-url.png" "$r"
  run_floor curl-o "$r" download_floor
done
stop_process "$server_pid" TERM
server_pid=""
cp "$tmp/server.log" "$run_dir/server.log"

# ------------------------------------------------------------ verdict

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
highest() { tr ' ' '\n' <<<"$1" | grep . | sort -g | tail -1; }

verdict=PASS
echo "== results (median time of $rounds round(s); highest peak)"
summary=$run_dir/summary.txt
: >"$summary"
for pair in "data base64-d" "url curl-o"; do
  set -- $pair
  t=$(median "${times[$1]}")
  f=$(median "${times[$2]}")
  p=$(highest "${peaks[$1]}")
  ratio=$(awk -v a="$t" -v b="$f" 'BEGIN { printf "%.2f", a / b }')
  goal=${GOAL_TIME_RATIO[$1]}
  t_ok=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r <= g ? "PASS" : "FAIL") }')
  p_ok=$([ "$p" -lt "$GOAL_PEAK_KIB" ] && echo PASS || echo FAIL)
  [ "$t_ok" = PASS ] && [ "$p_ok" = PASS ] || verdict=FAIL
  w=$(median "${walls[$1]}")
  printf '  %-4s  assistant %9s ms   floor (%s) %9s ms   ratio %s (goal <= %s) %s\n' "$1" "$t" "$2" "$f" "$ratio" \
    "$goal" "$t_ok"
  printf '        whole curl process %s ms (ratio %s)\n' "$w" "$(awk -v a="$w" -v b="$f" 'BEGIN { printf "%.2f", a / b }')"
  printf '        peak RSS %.1f MiB (goal < %d MiB) %s\n' "$(awk -v k="$p" 'BEGIN { print k / 1024 }')" \
    $((GOAL_PEAK_KIB / 1024)) "$p_ok"
  echo "$1 times_ms:${times[$1]} curl_process_ms:${walls[$1]} peaks_kib:${peaks[$1]}; $2 times_ms:${times[$2]}; ratio=$ratio ($t_ok) peak=$p KiB ($p_ok)" >>"$summary"
done
echo "VERDICT: $verdict"
echo "verdict=$verdict" >>"$summary"
