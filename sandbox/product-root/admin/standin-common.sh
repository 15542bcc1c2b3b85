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
# While the file NAME.hold is in the state directory, a call is held before
# it fails or works: it writes its process id to NAME.held and waits until
# NAME.hold is removed (a command held at a known point of its run).

standin_begin() {
    standin_name=$1
    shift
    # Tools two levels below the product root (admin/sbin, admin/bin) find it
    # by themselves; others set standin_root first.  Everything up to the
    # failure is done by the shell itself: a tool is called several times
    # per command, and a process less per call is time saved on every test.
    case $0 in
        /*) standin_self=$0 ;;
        *) standin_self=$PWD/$0 ;;
    esac
    standin_state="${standin_root:-${standin_self%/*}/../..}/standin"
    [ -d "$standin_state" ] || mkdir -p "$standin_state"
    { for arg in "$@"; do printf '%s\n' "$arg"; done; echo "--"; } >> "$standin_state/$standin_name.args"
    # The shell lists its environment sorted by name, one "export NAME=..."
    # per variable (a value's further lines follow it).
    { export -p | while IFS= read -r line; do
          case $line in
              'export '[A-Za-z_]*=*)
                  line=${line#export }
                  line=${line%%=*}
                  case $line in *[!A-Za-z0-9_]*) ;; *) printf '%s\n' "$line" ;; esac ;;
          esac
      done
      echo "--"; } >> "$standin_state/$standin_name.env"
    if [ -f "$standin_state/record-environment" ]; then
        { env; echo "--"; } >> "$standin_state/$standin_name.environment"
    fi

    if [ -f "$standin_state/$standin_name.hold" ]; then
        echo $$ > "$standin_state/$standin_name.held"
        while [ -f "$standin_state/$standin_name.hold" ]; do sleep 0.05; done
    fi

    upper=
    rest=$standin_name
    while [ -n "$rest" ]; do
        c=${rest%"${rest#?}"}
        rest=${rest#?}
        case $c in
            a) c=A ;; b) c=B ;; c) c=C ;; d) c=D ;; e) c=E ;; f) c=F ;; g) c=G ;; h) c=H ;; i) c=I ;;
            j) c=J ;; k) c=K ;; l) c=L ;; m) c=M ;; n) c=N ;; o) c=O ;; p) c=P ;; q) c=Q ;; r) c=R ;;
            s) c=S ;; t) c=T ;; u) c=U ;; v) c=V ;; w) c=W ;; x) c=X ;; y) c=Y ;; z) c=Z ;; -) c=_ ;;
        esac
        upper=$upper$c
    done
    eval "fail=\${XRB_${upper}_FAIL:-}"
    if [ -z "$fail" ] && [ -f "$standin_state/$standin_name.fail" ]; then
        IFS= read -r fail < "$standin_state/$standin_name.fail" || true
    fi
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
