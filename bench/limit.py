#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The machine's limit for Zinto's start and save: read a file once, write a copy, fsync it.

One buffer, reused for every read, so that no new memory is paid for; the copy is made with
plain writes, the same bytes that a save writes. Prints the time in ms.
Usage: bench/limit.py file copy
"""
import os, sys, time


def read_copy_fsync(source, copy):
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    t = time.perf_counter()
    src = os.open(source, os.O_RDONLY)
    dst = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    while True:
        n = os.readv(src, [buffer])
        if n == 0:
            break
        done = 0
        while done < n:
            done += os.write(dst, view[done:n])
    os.fsync(dst)
    os.close(dst)
    os.close(src)
    return time.perf_counter() - t


if __name__ == "__main__":
    took = read_copy_fsync(sys.argv[1], sys.argv[2])
    print(f"{took * 1000:.1f} ms")
