#!/bin/sh
# Installs what is needed, builds xrb-ras and runs it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${XRB_BUILD_DIR:-$top/build}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXRB_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target xrb-ras
"$build/frontend/xrb-ras" "$@"
