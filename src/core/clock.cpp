// SPDX-License-Identifier: GPL-2.0-or-later
// The monotonic clock: the one measure of time spans in the programs.
#include <ctime>

#include "core.h"

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long millisecondsBetween(const timespec &from, const timespec &to) {
    return (to.tv_sec - from.tv_sec) * 1000LL + (to.tv_nsec - from.tv_nsec) / 1000000;
}

long long millisecondsSince(const timespec &then) {
    return millisecondsBetween(then, monotonicNow());
}
