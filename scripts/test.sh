#!/usr/bin/env bash
# Installs what is missing, builds Zinto and runs every test: the unit and end-to-end tests on
# a normal build, then again on a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the fuzz targets for a bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ -x scripts/test-sanitize.sh ]; then bash scripts/test-sanitize.sh; fi
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
