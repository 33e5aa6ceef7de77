#!/usr/bin/env bash
# wine-test.sh BUILD_DIR [ctest args...]: runs the tests of a Windows cross
# build under Wine, in a Wine prefix of this run's own in a temporary folder
# (its own wineserver, no display), inside a private network namespace when
# run as root (the program test binds the fixed port; without root it is left
# out). The prefix and its wineserver are gone afterwards.
set -euo pipefail
dir=$(cd "$1" && pwd)
shift

run=$(mktemp -d "${TMPDIR:-/tmp}/dedu-wine-XXXXXX")
export HOME=$run/home WINEPREFIX=$run/prefix WINEDEBUG=-all
# No Mono or Gecko install prompts; no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$WINEPREFIX"
cleanup() {
  wineserver -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$run"
}
trap cleanup EXIT

in_prefix() {
  set -euo pipefail
  [ "${DEDU_PRIVATE_NET:-0}" = 1 ] && ip link set lo up
  wineserver -p
  wineboot -i 2>/dev/null
  # A crashing program ends at once instead of waiting in the debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null
  # The user's folders of a new prefix are links into $HOME; plain folders
  # keep what the tests write inside the prefix.
  find "$WINEPREFIX/drive_c/users" -mindepth 2 -maxdepth 2 -type l -exec sh -c 'rm "$1" && mkdir "$1"' _ {} \;
  cd "$dir"
  ctest --output-on-failure "$@"
}

if [ "$(id -u)" -eq 0 ]; then
  export DEDU_PRIVATE_NET=1 dir
  export -f in_prefix
  unshare -n bash -c 'in_prefix "$@"' wine-test "$@"
else
  in_prefix -E windows_program_test "$@"
fi
