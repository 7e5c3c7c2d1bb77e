#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds Zinto and runs every test: the unit and end-to-end tests on
# a normal build, the Debian package's checks (scripts/test-package.sh), then the tests again
# on a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the fuzz targets for a bounded time each (10 s each, a minute where CI is set; see
# scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)

# ZINTO_TESTS is given, since a build folder that the demo made has the tests switched off.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTO_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# Run as root, the tests of files that cannot be read or written skip themselves, since root
# reads and writes everything. Run both test binaries once more as an unprivileged user, in
# parallel shards, when that user can reach the build.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
    setpriv --reuid=nobody --regid=nogroup --clear-groups test -x build/tests/zinto_e2e; then
    as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
    source scripts/shards.sh
    runShards build "tests as an unprivileged user" as_nobody
fi

bash scripts/test-package.sh
if [ -x scripts/test-sanitize.sh ]; then bash scripts/test-sanitize.sh; fi
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
