#!/bin/sh
# Installs what is needed, builds xrb-ras and runs it in a throwaway panel tree
# (configuration, product root with the stand-in tools, the sample repository
# of sandbox/sample-dumps), so it can be seen working without a panel.
# Without arguments it lists the sample repository's dumps and shows one
# dump's information; arguments go to xrb-ras instead.
#   sh scripts/demo.sh [xrb-ras options...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${XRB_BUILD_DIR:-$top/build}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXRB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target xrb-ras >/dev/null

tree=$(mktemp -d /tmp/xrb-ras-demo.XXXXXX)
sh "$top/sandbox/make-sandbox.sh" "$tree" >/dev/null
cp -R "$top/sandbox/sample-dumps/." "$tree/var/lib/orx/dumps/"

# One run of xrb-ras in the tree, shown with its command line and exit code.
run() {
    echo "\$ xrb-ras $*"
    status=0
    XRB_SYSROOT="$tree" "$build/frontend/xrb-ras" --session-path="$tree/session" "$@" || status=$?
    echo "(exit code: $status)"
    echo
}

if [ $# -gt 0 ]; then
    run "$@"
else
    run --get-dump-list
    run --get-dump-info \
        --dump-file-specification=domains/example.com/backup_example.com_info_2401021200_2401031200.xml
fi
echo "sandbox:   $tree"
echo "dumps:     $tree/var/lib/orx/dumps"
echo "text log:  $tree/session/migration.log"
exit 0
