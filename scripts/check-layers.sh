#!/bin/sh
# The folders of repository-transport/ are layers, lowest first.  A file
# includes headers of its own folder and of the folders below it, never of
# one above, so each layer builds, reads and tests without those above it.
# The same holds for the top folders: commons/syslib/, commons/,
# repository-transport/, frontend/.
#   sh scripts/check-layers.sh [source tree]
# Prints each include going up as "file:line: includes higher layer <folder>",
# two folders that include each other, and any file or folder of
# repository-transport/ outside the layers; exits 1 on any of them.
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

find repository-transport -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
    xargs grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"repository-transport/' /dev/null |
    awk -v layers="$layers" '
        BEGIN { n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
        {
            split($0, at, ":"); file = at[1]; line = at[2]
            split(file, parts, "/"); from = parts[2]
            if (!(from in rank)) next
            if (!match($0, /"repository-transport\/[^\/"]+\//)) {
                print file ":" line ": includes a header outside the layer folders"; bad = 1; next
            }
            to = substr($0, RSTART + 22, RLENGTH - 23)
            if (!(to in rank)) { print file ":" line ": includes " to "/, not a layer"; bad = 1; next }
            if (rank[to] > rank[from]) { print file ":" line ": includes higher layer " to; bad = 1 }
            if (to != from) uses[from "/" to] = 1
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

# The top folders, lowest first: a lower one names no higher one.
below() { # <folder> <what its includes may not name, as an extended pattern>
    find "$1" -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
        xargs grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($2)" /dev/null |
        awk -F: '{ match($0, /"[^"]*"/); print $1 ":" $2 ": includes higher layer " substr($0, RSTART, RLENGTH) }' |
        grep . && status=1
    return 0
}
below commons/syslib 'commons/[^/]+$|commons/[^/]+\.h|repository-transport/|frontend/'
below commons 'repository-transport/|frontend/'
below repository-transport 'frontend/'

exit $status
