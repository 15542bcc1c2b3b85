#!/bin/sh
# Installs what is needed, builds xrb-ras and runs it in a throwaway panel tree
# (configuration, product root with the stand-in tools, sample dumps), so it
# can be seen working without a panel.  Arguments go to xrb-ras; without any
# it prints its help page.
#   sh scripts/demo.sh [xrb-ras options...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${XRB_BUILD_DIR:-$top/build}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXRB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target xrb-ras >/dev/null

tree=$(mktemp -d /tmp/xrb-ras-demo.XXXXXX)
sh "$top/sandbox/make-sandbox.sh" "$tree" >/dev/null
if [ -d "$top/tests/fixtures/dumps" ]; then
    cp -R "$top/tests/fixtures/dumps/." "$tree/var/lib/orx/dumps/"
fi

status=0
XRB_SYSROOT="$tree" "$build/frontend/xrb-ras" --session-path="$tree/session" "$@" || status=$?
echo
echo "exit code: $status"
echo "sandbox:   $tree"
echo "text log:  $tree/session/migration.log"
exit 0
