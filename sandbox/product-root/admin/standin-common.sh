# Shared by the sandbox stand-ins of the panel's tools (sourced, not run).
#
#   standin_begin NAME "$@"
#
# Sets $standin_state (<product root>/standin, made when missing) and records
# the call there:
#   NAME.args   every call's arguments, one per line, then a line "--";
#   NAME.env    the names (never the values) of the call's environment
#               variables, one per line, sorted, then a line "--";
#   NAME.environment  the whole environment, values too, then a line "--",
#               only while the file "record-environment" is in the state
#               directory (for tests that search it for secrets).
# Then fails on demand: the file NAME.fail in the state directory, or the
# variable XRB_<NAME>_FAIL (upper case), holds either
#   a number      the tool writes "NAME: forced failure" to standard error (to
#                 standard output when $standin_fail_stdout is set) and exits
#                 with that number;
#   a signal name (KILL, SEGV, TERM, ...)  the tool kills itself with it.
# A missing program is made by removing the tool from the product root.

standin_begin() {
    standin_name=$1
    shift
    # Tools two levels below the product root (admin/sbin, admin/bin) find it
    # by themselves; others set standin_root first.
    standin_state="${standin_root:-$(cd "$(dirname "$0")/../.." && pwd)}/standin"
    mkdir -p "$standin_state"
    { for arg in "$@"; do printf '%s\n' "$arg"; done; echo "--"; } >> "$standin_state/$standin_name.args"
    { env | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p' | sort -u; echo "--"; } \
        >> "$standin_state/$standin_name.env"
    if [ -f "$standin_state/record-environment" ]; then
        { env; echo "--"; } >> "$standin_state/$standin_name.environment"
    fi

    upper=$(printf '%s' "$standin_name" | tr 'a-z-' 'A-Z_')
    fail=$(eval "printf '%s' \"\${XRB_${upper}_FAIL:-}\"")
    [ -z "$fail" ] && [ -f "$standin_state/$standin_name.fail" ] && fail=$(cat "$standin_state/$standin_name.fail")
    case "$fail" in
        '') ;;
        *[!0-9]*)
            kill -s "$fail" $$
            exit 99 ;;  # a signal that did not end the tool
        *)
            if [ -n "${standin_fail_stdout:-}" ]; then
                echo "$standin_name: forced failure"
            else
                echo "$standin_name: forced failure" >&2
            fi
            exit "$fail" ;;
    esac
}

# xmllint and similar tools know no "--": keep a name that starts with '-'
# from reading as an option.
standin_safe_name() { case "$1" in -*) printf './%s' "$1" ;; *) printf '%s' "$1" ;; esac; }
