#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times zinto-mklist against find on a tree of small files: FOLDERS folders (default 1000) of
# FILES files each (default 100), one file in ten named .mp3 or .ogg but empty or a few bytes
# long, the rest other files. Each command runs three times; the best time is printed.
#
#   bench/mklist.sh [path of zinto-mklist]     (default: build/zinto-mklist)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
mklist=${1:-$here/build/zinto-mklist}
folders=${FOLDERS:-1000}
files=${FILES:-100}
[ -x "$mklist" ] || { echo "no zinto-mklist at $mklist (build it first)" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/mklist-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT

echo "building $folders folders of $files files in $dir ..."
for ((d = 0; d < folders; d++)); do
    sub="$dir/folder $((d / 100))/album $d"
    mkdir -p "$sub"
    for ((f = 0; f < files; f++)); do
        case $((f % 20)) in
            0) : > "$sub/track $f.mp3" ;;
            10) printf 'OggS' > "$sub/track $f.ogg" ;;
            *) printf 'x' > "$sub/file $f.txt" ;;
        esac
    done
done

# Seconds of the best of three runs of the shell command $1.
best_of_three() {
    local best="" start end t
    for _ in 1 2 3; do
        start=$(date +%s.%N)
        bash -c "$1" > /dev/null
        end=$(date +%s.%N)
        t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    echo "$best"
}

found=$(find "$dir" -type f | wc -l)
listed=$("$mklist" "$dir" 2>/dev/null | wc -l)
t_find=$(best_of_three "find '$dir' -type f | wc -l")
t_mklist=$(best_of_three "'$mklist' '$dir' > /dev/null")
printf '%-28s %8s s   (%d files)\n' "find DIR -type f | wc -l" "$t_find" "$found"
printf '%-28s %8s s   (%d tunes listed)\n' "zinto-mklist DIR > /dev/null" "$t_mklist" "$listed"
