#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the whole suite several times in a row under `ctest -j$(nproc)` while every core also
# runs a busy loop, to show that no test depends on the machine being idle, then once more with
# SIGINT and SIGQUIT ignored, as a script's command in the background has them. Stops at the
# first failing run and prints its failures. Not part of scripts/test.sh: it takes minutes and
# loads every core.
#
#   bash scripts/stress.sh [runs (default 10)] [build folder (default build)]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
build=${2:-build}
jobs=$(nproc)
[ -d "$build" ] || { echo "no build folder $build: build first" >&2; exit 2; }

loops=()
stopLoops() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
    loops=()
}
trap stopLoops EXIT
for ((i = 0; i < jobs; i++)); do
    (while :; do :; done) &
    loops+=($!)
done

log=$(mktemp /tmp/zinto-stress-XXXXXX.log)
passed=0
for ((run = 1; run <= runs; run++)); do
    start=$SECONDS
    if ctest --test-dir "$build" -j"$jobs" --output-on-failure >"$log" 2>&1; then
        passed=$((passed + 1))
        echo "run $run of $runs: $(grep -m1 'tests passed' "$log"), $((SECONDS - start)) s"
    else
        echo "run $run of $runs: FAILED ($((SECONDS - start)) s); its output is in $log"
        grep -A200 'The following tests FAILED' "$log"
        echo "$passed of $runs runs passed in a row before the failure"
        exit 1
    fi
done
rm -f "$log"
echo "$passed of $runs runs passed in a row with $jobs busy loops beside ctest -j$jobs"

# A command that a script starts in the background ignores SIGINT and SIGQUIT, and the suite
# must pass so too. ctest gives its tests every signal at its default, so the binaries run
# themselves here, in shards.
source scripts/shards.sh
if ! (trap "" INT QUIT && runShards "$build" "the suite with SIGINT and SIGQUIT ignored"); then
    echo "the suite failed with SIGINT and SIGQUIT ignored"
    exit 1
fi
