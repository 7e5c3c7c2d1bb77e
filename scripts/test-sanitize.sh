#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds Zinto with AddressSanitizer and UndefinedBehaviorSanitizer (g++) in build-asan and runs
# the whole test suite there: the unit tests, and the end-to-end tests on the sanitized zinto and
# zinto-mklist. Fails when a test fails or when any process under test made a sanitizer report.
#
# The reports go to files, not to stderr: the program sends its stderr to stderr.log in the
# test's folder once it has started, where a report would be lost with the folder, and a
# report from a process that the tests end on purpose could be missed. Every process of the
# suite inherits the options below, so each report lands in $logs/report.<pid>.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build-asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTO_SANITIZE=ON -DZINTO_TESTS=ON
cmake --build build-asan -j"$jobs"

logs=$(mktemp -d "${TMPDIR:-/tmp}/zinto-sanitize.XXXXXX")
trap 'rm -rf "$logs" "$logs.supp"' EXIT
# abort_on_error: a report ends the process with SIGABRT, which no test takes for success.
export ASAN_OPTIONS="log_path=$logs/report:detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$logs/report:halt_on_error=1:abort_on_error=1:print_stacktrace=1"
# The program takes its tune table once and keeps it until exit; the unit tests of the list
# reader load many lists in one process and drop each table before the next (only there is a
# table ever dropped), so leaks allocated under those tests are theirs, not the program's.
# The Vorbis file library leaks the headers it had read of each stream of a chained file when
# its walk of the streams fails part way, as it does on a chain whose streams hide from the
# readers' count of them (the tests make one); those are the library's. A reader that forgot the
# library's state would still be caught: it would leave its file open, which the tests check.
printf 'leak:listfile_test.cpp\nleak:libvorbis.so\nleak:libvorbisfile.so\n' >"$logs.supp"
export LSAN_OPTIONS="log_path=$logs/report:suppressions=$logs.supp:print_suppressions=0"

status=0
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=$?

reports=("$logs"/*)
if [ -e "${reports[0]}" ]; then
    echo "Sanitizer reports (${#reports[@]}):"
    for report in "${reports[@]}"; do
        echo "==== $(basename "$report")"
        cat "$report"
    done
    status=1
fi
if [ "$status" -ne 0 ]; then
    echo "test-sanitize: FAILED" >&2
    exit "$status"
fi
echo "test-sanitize: every test passed with no sanitizer report"
