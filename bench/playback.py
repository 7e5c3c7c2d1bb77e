#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Two costs of playing a tune.

1. Zinto's own CPU time while one tune plays for a while (60 s by default): utime + stime from
   /proc/<pid>/stat, and the run time from /proc/<pid>/schedstat for a finer figure, as a share
   of one core.
2. The cost of a start: from the "p" key to the start that the test suite's fake player logs
   (tags read, player spawned, the player's shell up), against a bare posix_spawn of the same
   script to its logged start, averaged over a number of runs (50 by default).

Usage: bench/playback.py path/to/zinto [seconds] [runs]"""
import os, select, shutil, sys, tempfile, time
sys.path.insert(0, os.path.dirname(__file__))
from ptyrun import Zinto

zinto = os.path.abspath(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 50
here = os.path.dirname(os.path.abspath(__file__))
fake = os.path.join(os.path.dirname(here), "tests", "fakeplayer.sh")
work = tempfile.mkdtemp(prefix="zinto-bench-")
log = os.path.join(work, "fakeplayer.log")


def id3v1(title, artist):
    field = lambda s, n: s.encode()[:n].ljust(n, b"\0")
    return b"TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field("", 4) + \
        field("", 30) + b"\xff"


def starts():
    """Timestamps of the start records in the fake player's log (fields end with NUL)."""
    try:
        with open(log, "rb") as f:
            fields = f.read().split(b"\0")[:-1]
    except FileNotFoundError:
        return []
    found, i = [], 0
    while i + 4 <= len(fields):
        count = int(fields[i + 3])
        if i + 4 + count > len(fields):
            break  # a record still being written
        if fields[i] == b"start":
            found.append(float(fields[i + 1]))
        i += 4 + count
    return found


def wait_for_start(n, z=None, timeout=10):
    """Waits until the log holds n starts, reading the program's output meanwhile."""
    end = time.time() + timeout
    while len(starts()) < n:
        if time.time() > end:
            raise RuntimeError("no player start logged")
        if z is not None and select.select([z.fd], [], [], 0.001)[0]:
            os.read(z.fd, 1 << 16)
        elif z is None:
            time.sleep(0.001)
    return starts()[n - 1]


with open(os.path.join(work, "tagged.mp3"), "wb") as f:
    f.write(b"\x55" * 4000 + id3v1("A title", "An artist"))
with open(os.path.join(work, "list"), "w") as f:
    f.write("tagged.mp3#300\n")
with open(os.path.join(work, "zinto.ini"), "w") as f:
    f.write(f".mp3,{fake}\n")
env = {"FAKEPLAYER_LOG": log}

# 1. CPU time while a tune plays.
z = Zinto(zinto, work, env={**env, "FAKEPLAYER_MODE": "forever"})
z.wait_for(b"(v. 2003-08-13)")
z.send(b"p")
wait_for_start(1, z)
z.wait_for(b"0:01")


def run_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


cpu0, ns0, t0 = z.cpu_seconds(), run_ns(z.pid), time.perf_counter()
written = 0
while time.perf_counter() - t0 < seconds:
    if select.select([z.fd], [], [], 0.5)[0]:
        written += len(os.read(z.fd, 1 << 16))
cpu1, ns1, wall = z.cpu_seconds(), run_ns(z.pid), time.perf_counter() - t0
z.quit()
os.remove(log)

# 2. The cost of a start, against a bare spawn of the same player.
z = Zinto(zinto, work, env=env)
z.wait_for(b"(v. 2003-08-13)")
zinto_ms = []
for i in range(1, runs + 1):
    t = time.time()
    z.send(b"p")
    zinto_ms.append((wait_for_start(i, z) - t) * 1000)
z.quit()
os.remove(log)
bare_ms = []
for i in range(1, runs + 1):
    t = time.time()
    pid = os.posix_spawn(fake, [fake, "tagged.mp3"], {**os.environ, **env})
    bare_ms.append((wait_for_start(i) - t) * 1000)
    os.waitpid(pid, 0)

mean = lambda xs: sum(xs) / len(xs)
print(f"CPU while one tune plays for {wall:.1f} s ({written} bytes written to the terminal):")
print(f"  utime+stime {cpu1 - cpu0:.3f} s = {(cpu1 - cpu0) / wall * 100:.4f} % of one core"
      " (goal under 0.1 %)")
print(f"  run time    {(ns1 - ns0) / 1e6:.3f} ms = {(ns1 - ns0) / 1e9 / wall * 100:.4f} %"
      " of one core")
print(f"start of a tune, mean of {runs}: 'p' to the player's logged start "
      f"{mean(zinto_ms):.2f} ms (min {min(zinto_ms):.2f}), bare posix_spawn of the same script "
      f"{mean(bare_ms):.2f} ms (min {min(bare_ms):.2f}); difference {mean(zinto_ms) - mean(bare_ms):.2f} ms")
shutil.rmtree(work)
