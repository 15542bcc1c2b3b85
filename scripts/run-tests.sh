#!/bin/sh
# Installs what is needed, builds everything and runs the whole test suite.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${XRB_BUILD_DIR:-$top/build}
jobs=$(nproc)

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXRB_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 900
