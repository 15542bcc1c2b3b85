#!/bin/sh
# The folders of repository-transport/ are layers, lowest first.  A file
# includes headers of its own folder and of the folders below it, never of
# one above.  The same holds for the top folders: commons/syslib/, commons/,
# repository-transport/, frontend/; and none of them includes a header from
# outside those folders (tests/, bench/, ...).
#   sh scripts/check-layers.sh [source tree]
# Each include is resolved to a file the way the compiler finds it, whatever
# its form: "x.h" and "../layer/x.h" from the including file's folder first,
# then "folder/x.h" and <folder/x.h> from the top of the tree.  An include
# that names no file of the tree is a system or library header.
# Prints each include going up as "file:line: includes higher layer <folder>
# (<include as written>)", two folders that include each other, and any file
# or folder of repository-transport/ outside the layers; exits 1 on any.
set -eu
layers="transport signing base archive repository content operations"

top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"
status=0

for entry in repository-transport/*; do
    name=${entry#repository-transport/}
    [ "$name" = CMakeLists.txt ] && continue
    if [ -d "$entry" ]; then
        case " $layers " in *" $name "*) continue ;; esac
    fi
    echo "$entry: not one of the layer folders ($layers)"
    status=1
done

# Input of the awk program: the files of the tree (to resolve includes
# against), a line "--", then the include lines of the source folders as
# "file:line:text".
{
    find . \( -name .git -o -name 'build*' \) -prune -o -type f -print | sed 's|^\./||'
    echo --
    find commons repository-transport frontend -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
        xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' /dev/null || true
} | awk -v layers="$layers" '
    BEGIN {
        n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i
        tops["commons/syslib"] = 1; tops["commons"] = 2; tops["repository-transport"] = 3; tops["frontend"] = 4
        listing = 1
    }
    listing && $0 == "--" { listing = 0; next }
    listing { known[$0] = 1; next }

    # The path with "." and ".." components taken out; "" when it leaves the tree.
    function normal(path,    parts, count, out, depth, i) {
        count = split(path, parts, "/"); depth = 0
        for (i = 1; i <= count; i++) {
            if (parts[i] == "" || parts[i] == ".") continue
            if (parts[i] == "..") { if (depth == 0) return ""; depth--; continue }
            out[++depth] = parts[i]
        }
        path = ""
        for (i = 1; i <= depth; i++) path = path (i > 1 ? "/" : "") out[i]
        return path
    }
    # The top folder a file belongs to ("" outside the source folders).
    function topOf(path) {
        if (path ~ /^commons\/syslib\//) return "commons/syslib"
        if (path ~ /^commons\//) return "commons"
        if (path ~ /^repository-transport\//) return "repository-transport"
        if (path ~ /^frontend\//) return "frontend"
        return ""
    }
    # The layer of a file of repository-transport/ ("" outside the layers).
    function layerOf(path,    parts) {
        if (split(path, parts, "/") < 3 || !(parts[2] in rank)) return ""
        return parts[2]
    }

    {
        # file:line:text; the file names of the source folders hold no colon.
        file = $0; sub(/:.*/, "", file)
        line = substr($0, length(file) + 2); sub(/:.*/, "", line)
        text = substr($0, length(file) + length(line) + 3)
        if (!match(text, /[<"]/)) next
        open = substr(text, RSTART, 1); rest = substr(text, RSTART + 1)
        closer = open == "<" ? ">" : "\""
        stop = index(rest, closer); if (stop == 0) next
        written = open substr(rest, 1, stop - 1) closer
        name = substr(rest, 1, stop - 1)

        target = ""
        if (open == "\"") {
            dir = file; sub(/\/[^\/]*$/, "", dir)
            candidate = normal(dir "/" name)
            if (candidate in known) target = candidate
        }
        if (target == "") {
            candidate = normal(name)
            if (candidate in known) target = candidate
        }
        if (target == "") next

        where = file ":" line ": "
        from = topOf(file); to = topOf(target)
        if (to == "") { print where "includes " target ", outside the source folders (" written ")"; bad = 1; next }
        if (tops[to] > tops[from]) { print where "includes higher layer " to "/ (" written ")"; bad = 1; next }
        if (from != "repository-transport" || to != "repository-transport") next

        fromLayer = layerOf(file); toLayer = layerOf(target)
        if (fromLayer == "") next
        if (toLayer == "") { print where "includes " target ", outside the layer folders (" written ")"; bad = 1; next }
        if (rank[toLayer] > rank[fromLayer]) {
            print where "includes higher layer " toLayer "/ (" written ")"; bad = 1
        }
        if (toLayer != fromLayer) uses[fromLayer "/" toLayer] = 1
    }
    END {
        for (i = 1; i <= n; i++)
            for (j = i + 1; j <= n; j++)
                if ((names[i] "/" names[j]) in uses && (names[j] "/" names[i]) in uses) {
                    print "repository-transport/" names[i] "/ and repository-transport/" names[j] "/ include each other"
                    bad = 1
                }
        exit bad
    }' || status=1

exit $status
