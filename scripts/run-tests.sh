#!/bin/sh
# Installs what is needed, builds everything and runs the whole test suite.
# With XRB_SANITIZE=1 the build (into build-sanitize/) and every process the
# tests start run under AddressSanitizer and UndefinedBehaviorSanitizer.
# With XRB_SANITIZE=thread they run under ThreadSanitizer (build-tsan/), and
# only the tests of the code that runs threads: export, import, extraction,
# listings and the transports (also as the commands use them against failing
# servers), with the configuration they read.
# XRB_JOBS sets how many compilers and tests run at once (default: one per
# processor).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${XRB_JOBS:-$(nproc)}

sanitize=OFF
default_build=$top/build
tests=
case "${XRB_SANITIZE:-0}" in
1 | ON)
    sanitize=ON
    default_build=$top/build-sanitize
    ;;
thread)
    sanitize=thread
    default_build=$top/build-tsan
    # Labels are the test programs' names.
    tests='repository-transport_(operations|transport)_|listing|info_xml_reader|archive_(create|extract)|gzip_streams|repository_unpack|export|import|transfer|ftp_hostile_server|storage_faults|orx_conf|params_test'
    ;;
0 | OFF) ;;
*)
    echo "XRB_SANITIZE must be 1 (address and undefined behaviour) or thread" >&2
    exit 2
    ;;
esac
build=${XRB_BUILD_DIR:-$default_build}

# Findings end the process with an exit code no command of ours uses, so a
# finding in a program a test starts fails that test too.  Every process
# also writes its reports into a directory of the build, so that a finding
# in a process whose end no test looks at (one killed on purpose, a child
# whose failure is expected) fails the run too; they are shown at the end.
# Options given by the caller come last and win.
reports=$build/sanitizer-reports
common=exitcode=86:print_stacktrace=1:log_path=$reports/report
case $sanitize in
ON)
    # Leaks are findings.
    ASAN_OPTIONS="$common:detect_leaks=1:strict_init_order=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    UBSAN_OPTIONS="$common:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    export ASAN_OPTIONS UBSAN_OPTIONS
    ;;
thread)
    TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$top/tests/support/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    export TSAN_OPTIONS
    ;;
esac
if [ "$sanitize" != OFF ]; then
    rm -rf "$reports"
    mkdir -p "$reports"
fi

"$top/scripts/setup.sh"
# Line tables only (-g1): backtraces and sanitizer reports keep file and line,
# and the ninety test programs, each linked with the whole library, take
# under 1 GB of disk instead of 3.4 GB.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DXRB_BUILD_TESTS=ON -DXRB_SANITIZE=$sanitize
cmake --build "$build" -j"$jobs"
status=0
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 900 ${tests:+-L "$tests"} || status=$?
if [ "$sanitize" != OFF ] && [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "== $report"
        cat "$report"
    done
    # Each finding ends with its summary line; anything else is a warning.
    if grep -q '^SUMMARY: ' "$reports"/*; then
        echo "sanitizer findings: see above and $reports" >&2
        [ "$status" -ne 0 ] || status=1
    fi
fi
exit $status
