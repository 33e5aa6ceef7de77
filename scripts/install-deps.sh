#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the
# benchmarks need. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libidn2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light wrk curl python3 procps
  libbrotli-dev brotli libssl-dev openssl chromium
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-translations-l10n libglib2.0-bin
  xvfb dbus-daemon dbus-bin dunst trayer xdotool x11-utils imagemagick fonts-noto-cjk fonts-noto-color-emoji
  python3-websocket python3-xlib iproute2 util-linux xdg-utils locales
  libsodium-dev minisign
  clang libclang-rt-14-dev llvm clang-format-14
  # the Windows build and its tests under Wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 icoutils
)
# The settings page is built with Node.js and npm; a machine that has them
# already (from another source) keeps its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

# The desktop tests run the program under these locales.
locales=(zh_CN.UTF-8 en_US.UTF-8)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# localedef adds each to the system's locale archive, as locale-gen would.
for l in "${locales[@]}"; do
  if ! locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}"; then
    echo "generating locale $l"
    $sudo localedef -i "${l%%.*}" -c -f UTF-8 -A /usr/share/locale/locale.alias "$l"
  fi
done
