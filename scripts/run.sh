#!/usr/bin/env bash
# Installs what is missing, builds the assistant (the program and its web view
# module, in the build folder that test.sh uses) and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target ve-reraraded dedu_web
exec "$root/build/ve-reraraded" "$@"
