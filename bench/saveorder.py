#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The save at ESC of two builds of Zinto side by side, on one list of a million tunes.

Each turn puts the same list (CRLF line ends, so that the save writes the table out) in place
with a list.old beside it, then runs each build in turn, the order swapped every turn, from its
start to the end of its save; the time from the ESC to the program's end is the save's. Then
one run of each under strace counts its system calls, all of them and those that name or sync a
file. Prints the median and the worst of each, and the second build's over the first's.
Usage: bench/saveorder.py path/to/first/zinto path/to/second/zinto [tunes] [turns]
"""
import os, shutil, statistics, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ptyrun import Zinto  # noqa: E402

builds = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
turns = int(sys.argv[4]) if len(sys.argv) > 4 else 11
work = tempfile.mkdtemp(prefix="zinto-saveorder-")
listfile = os.path.join(work, "list")
source = os.path.join(work, "source")
with open(source, "w", newline="") as f:
    for i in range(count):
        f.write(f"/home/user/Music/Artist {i % 97}/Album {i % 13}/{i:07d} - Some Track Title.ogg"
                "#245\r\n")
size = os.path.getsize(source)
with open(os.path.join(work, "zinto.ini"), "w") as f:
    f.write(".ogg,/bin/true\n")
NAMING = {"link", "linkat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "fsync",
          "fdatasync"}


def put_list():
    for name in os.listdir(work):
        if name.startswith("list"):
            os.unlink(os.path.join(work, name))
    shutil.copyfile(source, listfile)
    with open(listfile + ".old", "w") as f:
        f.write("an older list#1\n")
    with open(listfile, "rb") as f:
        while f.read(1 << 20):
            pass
    os.sync()


def save_time(binary, args=()):
    """Runs binary (a build, or strace and a build) to the end of its save: the save's time."""
    zinto = Zinto(binary, work, args=args)
    zinto.wait_for(b"(v. 2003-08-13)", timeout=120)
    t = time.perf_counter()
    zinto.send(b"\x1b")
    zinto.wait_for(b"Saving music list...", timeout=120)
    # Its dots are read to the end, so that the terminal never holds the save up.
    try:
        while os.read(zinto.fd, 1 << 16):
            pass
    except OSError:
        pass
    _, status, _ = os.wait4(zinto.pid, 0)
    took = time.perf_counter() - t
    os.close(zinto.fd)
    if os.waitstatus_to_exitcode(status) != 0 or open(listfile, "rb").read(2) != b"/h":
        raise RuntimeError(f"{binary} {' '.join(args)}: the save failed")
    return took


def calls(build):
    """The system calls of one run: all of them, and those that name or sync a file."""
    put_list()
    out = os.path.join(work, "strace.txt")
    save_time(shutil.which("strace"), ["-f", "-c", "-o", out, build])
    total = naming = 0
    for line in open(out):
        words = line.split()
        if len(words) >= 5 and words[0][0].isdigit() and words[-1] != "total":
            n = int(words[3])
            total += n
            if words[-1] in NAMING:
                naming += n
    return total, naming


times = [[], []]
for turn in range(turns):
    for i in ([0, 1] if turn % 2 == 0 else [1, 0]):
        put_list()
        times[i].append(save_time(builds[i]))
counted = [calls(b) for b in builds]
shutil.rmtree(work)

print(f"list: {count} tunes, {size / 1e6:.1f} MB; "
      f"{turns} turns, each build once a turn")
for i, build in enumerate(builds):
    print(f"  build {i + 1} ({build}): save median {statistics.median(times[i]) * 1000:7.1f} ms, "
          f"worst {max(times[i]) * 1000:7.1f} ms; system calls {counted[i][0]}, "
          f"of them naming or syncing a file {counted[i][1]}")
median = [statistics.median(t) for t in times]
print(f"  build 2 / build 1: median {median[1] / median[0]:.3f}, "
      f"worst {max(times[1]) / max(times[0]):.3f}, "
      f"system calls {counted[1][0] / counted[0][0]:.3f}, "
      f"naming or syncing {counted[1][1] / counted[0][1]:.3f}")
