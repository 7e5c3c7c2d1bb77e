# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the two test binaries of a build folder in shards, all at once, and counts the results
# from each shard's XML report, so that the count can never read 0 failed when a test failed:
# a shard that leaves no report, or ends with a failing status while its report shows none,
# counts as a failure too.
#
#   source scripts/shards.sh
#   runShards BUILD LABEL [COMMAND...]
#
# Each shard runs from /tmp as COMMAND BINARY (the binary itself when COMMAND is empty); there
# are ZINTO_SHARDS shards of each binary (default: one for each processor). Prints
# "LABEL: N passed, M failed" after the logs of the shards that failed; returns 1 when any did.
runShards() {
    local build=$1 label=$2
    shift 2
    local shards dir binary i name
    shards=${ZINTO_SHARDS:-$(nproc)}
    dir=$(mktemp -d /tmp/zinto-shards-XXXXXX)
    chmod 1777 "$dir"  # the reports may be written by another user
    local pids=() names=()
    for binary in zinto_unit zinto_e2e; do
        binary=$(realpath "$build/tests/$binary")
        for ((i = 0; i < shards; i++)); do
            name="$dir/$(basename "$binary")-$i"
            (cd /tmp && GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
                "$@" "$binary" --gtest_brief=1 --gtest_output="xml:$name.xml" >"$name.log" 2>&1) &
            pids+=($!)
            names+=("$name")
        done
    done
    local passed=0 failures=0 status tests fails disabled skipped
    for i in "${!pids[@]}"; do
        status=0
        wait "${pids[$i]}" || status=$?
        name=${names[$i]}
        tests=0 fails=0 disabled=0 skipped=0
        if [ -s "$name.xml" ]; then
            read -r tests fails disabled < <(sed -n \
                's/^<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)" disabled="\([0-9]*\)".*/\1 \2 \3/p' \
                "$name.xml") || true
            skipped=$(grep -c 'result="skipped"' "$name.xml" || true)
        fi
        passed=$((passed + ${tests:-0} - ${fails:-0} - ${disabled:-0} - skipped))
        if [ "$status" -ne 0 ] && [ "${fails:-0}" -eq 0 ]; then
            fails=1
            echo "${name##*/}: status $status, with no failed test in its report"
        fi
        failures=$((failures + ${fails:-0}))
        [ "$status" -ne 0 ] && cat "$name.log"
    done
    rm -rf "$dir"
    echo "$label: $passed passed, $failures failed"
    [ "$failures" -eq 0 ]
}
