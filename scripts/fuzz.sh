#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz and runs each for FUZZ_SECONDS
# on a scratch copy of its seed corpus, so that what the run adds to the corpus is thrown away
# afterwards. FUZZ_SECONDS defaults to 10, a short run for a person at the keyboard, and to 60
# where the environment variable CI is set (.ci/run sets it when the CI service does not). Prints the executions of each target and whether it failed; exits
# non-zero when any target crashed, leaked, timed out or made a sanitizer report.
#
# The readers write their diagnostic lines to stderr, millions of them in a run. -close_fd_mask=2
# sends the process's stderr to /dev/null after libFuzzer has duplicated it for itself: libFuzzer
# writes its statistics and reports to the duplicate and points the sanitizers at it too, so a
# crash, leak or sanitizer report stays visible while the readers' lines go. The input that
# failed is kept under build-fuzz/artifacts/<target>/; run the target on it by hand to see the
# readers' own lines as well:  build-fuzz/fuzz/fuzz_<target> <file>
#
# FUZZ_TARGETS (default: all) names the targets to run, separated by blanks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ -n "${CI:-}" ]; then default_seconds=60; else default_seconds=10; fi
seconds=${FUZZ_SECONDS:-$default_seconds}
targets=${FUZZ_TARGETS:-"list_reader ini_reader arguments id3_reader ogg_reader length_reader"}

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTO_FUZZ=ON -DZINTO_TESTS=OFF
cmake --build build-fuzz -j"$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zinto-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_stack_use_after_return=1:abort_on_error=0"
# libvorbisfile 1.3.7 itself leaks a few bytes when ov_open fails on some damaged streams (a
# bare ov_open and fclose leak them as well), which is not the reader's to free. A reader that
# forgot the library's state would also leave its file open, and that the target checks.
# It also leaks the headers of the streams it had read when its walk of a chained file fails
# part way; the stack of those leaks ends in libvorbis.so.
printf 'leak:libvorbisfile.so\nleak:libvorbis.so\n' >"$scratch/lsan.supp"
export LSAN_OPTIONS="suppressions=$scratch/lsan.supp:print_suppressions=0"

failed=0
summary=()
for target in $targets; do
    corpus="$scratch/corpus-$target"
    artifacts="$root/build-fuzz/artifacts/$target"
    log="$scratch/$target.log"
    mkdir -p "$corpus" "$artifacts" "$scratch/tmp-$target"
    cp "$root/fuzz/corpus/$target/"* "$corpus/"
    echo "== fuzz_$target for ${seconds}s"
    status=0
    # The targets work in a folder of their own under TMPDIR, which goes with the scratch folder.
    TMPDIR="$scratch/tmp-$target" "$root/build-fuzz/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
        -print_final_stats=1 -close_fd_mask=2 -artifact_prefix="$artifacts/" \
        "$corpus" >"$log" 2>&1 || status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    verdict="no crash"
    if [ "$status" -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$log"; then
        verdict="FAILED (status $status)"
        failed=1
        grep -E -A40 '^==[0-9]+==ERROR|runtime error:|deadly signal' "$log" | head -n 80 || true
        grep -E 'Test unit written to' "$log" || true
    fi
    summary+=("$(printf '%-12s %12s executions  %s' "$target" "${executions:-?}" "$verdict")")
done

echo "== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
exit "$failed"
