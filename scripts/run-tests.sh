#!/bin/sh
# Installs what is needed, builds everything and runs the whole test suite.
# With XRB_SANITIZE=1 the build (into build-sanitize/) and every process the
# tests start run under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

sanitize=OFF
default_build=$top/build
if [ "${XRB_SANITIZE:-0}" = 1 ] || [ "${XRB_SANITIZE:-}" = ON ]; then
    sanitize=ON
    default_build=$top/build-sanitize
    # Findings end the process with an exit code no command of ours uses, so
    # a finding in a program a test starts fails that test too.  Leaks are
    # findings.  Options given by the caller come last and win.
    common=exitcode=86:print_stacktrace=1
    ASAN_OPTIONS="$common:detect_leaks=1:strict_init_order=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    UBSAN_OPTIONS="$common:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    export ASAN_OPTIONS UBSAN_OPTIONS
fi
build=${XRB_BUILD_DIR:-$default_build}

"$top/scripts/setup.sh"
# Line tables only (-g1): backtraces and sanitizer reports keep file and line,
# and the ninety test programs, each linked with the whole library, take
# under 1 GB of disk instead of 3.4 GB.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DXRB_BUILD_TESTS=ON -DXRB_SANITIZE=$sanitize
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 900
