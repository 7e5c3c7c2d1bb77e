#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A playlist of 10,000 entries whose player exits at once, against a shell loop that starts
the same player 10,000 times one after the other. Prints both times, Zinto's memory before and
after, and the zombies left. Usage: bench/playlist.py path/to/zinto [entries]"""
import os, shutil, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.dirname(__file__))
from ptyrun import Zinto

zinto = os.path.abspath(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
work = tempfile.mkdtemp(prefix="zinto-bench-")
player = shutil.which("true")
with open(os.path.join(work, "list"), "w") as f:
    for i in range(count):
        f.write(f"tune {i:05d}.mp3#3\n")
with open(os.path.join(work, "zinto.ini"), "w") as f:
    f.write(f".mp3,{player}\n")

t = time.perf_counter()
subprocess.run(["sh", "-c", f'i=0; while [ $i -lt {count} ]; do "{player}" "tune.mp3"; i=$((i+1)); done'],
               check=True)
loop = time.perf_counter() - t

z = Zinto(zinto, work)
z.wait_for(b"(v. 2003-08-13)")
rss_before = z.rss_kib()
z.send(b"~")
z.wait_for(b"(v. 2003-08-13)")
z.drain(quiet=0.5)  # the whole redraw after "~"
t = time.perf_counter()
z.send(b"g")
z.wait_for(b"<nothing is playing>", timeout=600)
took = time.perf_counter() - t
rss_after = z.rss_kib()
zombies = z.zombies()
status = z.quit()
print(f"shell loop, {count} starts: {loop:.2f} s")
print(f"zinto playlist of {count}: {took:.2f} s ({took / loop:.2f} x, limit 3 x)")
print(f"zinto memory: {rss_before} KiB before, {rss_after} KiB after")
print(f"zombies left: {zombies}; exit status {status >> 8}")
shutil.rmtree(work)
