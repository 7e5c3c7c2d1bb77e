// The monotonic clock: the one measure of time spans in the programs.
#include <ctime>

#include "core.h"

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long millisecondsSince(const timespec &then) {
    timespec now = monotonicNow();
    return (now.tv_sec - then.tv_sec) * 1000LL + (now.tv_nsec - then.tv_nsec) / 1000000;
}
