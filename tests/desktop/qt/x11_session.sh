#!/usr/bin/env bash
# Runs a command inside a desktop session of its own: Xvfb on a free display,
# a private session bus, a tray host (trayer) and a notification daemon
# (dunst). Only what this script started is stopped when it ends.
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/dedu-x11-XXXXXX")
pids=()
bus_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 display <"$work/display" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS

trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
  --transparent false --tint 0x404040 --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)
xdotool search --sync --name '^panel$' >/dev/null

cat >"$work/dunstrc" <<'CONF'
[global]
    font = Noto Sans CJK SC 10
    origin = top-right
    offset = 10x40
    width = 320
    markup = full
[urgency_normal]
    timeout = 0
CONF
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 30 org.freedesktop.Notifications

"$@"
