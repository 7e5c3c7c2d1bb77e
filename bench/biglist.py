#!/usr/bin/env python3
"""Start, first screen, cursor keys, ESC and save on a list of a million tunes.

Prints the time Zinto takes from start to the end of its save beside `wc -l` plus `cp` of the
same file, Zinto's peak memory beside the limit (file size + 32 bytes a tune + 16 MiB), and
how long each cursor key takes to answer on that list.
Usage: bench/biglist.py path/to/zinto [tunes]
"""
import os, pty, resource, select, shutil, struct, subprocess, sys, tempfile, time, fcntl, termios

zinto = os.path.abspath(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
work = tempfile.mkdtemp(prefix="zinto-bench-")
listfile = os.path.join(work, "list")
with open(listfile, "w") as f:
    for i in range(count):
        f.write(f"/home/user/Music/Artist {i % 97}/Album {i % 13}/{i:07d} - Some Track Title.ogg#245\n")
size = os.path.getsize(listfile)

def settle():
    # The file system's work for what a run left behind (a synced list removed, dirty copies)
    # is done before the next run, not during it.
    os.sync()

def best(fn, runs=3):
    return min(fn() for _ in range(runs))

def baseline():
    t = time.perf_counter()
    subprocess.run(["wc", "-l", listfile], stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["cp", listfile, listfile + ".copy"], check=True)
    took = time.perf_counter() - t
    os.unlink(listfile + ".copy")
    settle()
    return took

def read_until(fd, needle, timeout=60):
    buf = b""
    end = time.perf_counter() + timeout
    while needle not in buf:
        left = end - time.perf_counter()
        if left <= 0:
            raise RuntimeError("timed out waiting for %r" % needle)
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
    return buf

def run_zinto(keys=()):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.environ["TERM"] = "xterm-256color"
        os.environ["LANG"] = "C.UTF-8"
        os.execv(zinto, [zinto])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    t = time.perf_counter()
    read_until(fd, b"(v. 2003-08-13)")
    latencies = []
    for name, seq, needle in keys:
        k = time.perf_counter()
        os.write(fd, seq)
        read_until(fd, needle)
        latencies.append((name, time.perf_counter() - k))
    os.write(fd, b"\x1b")
    read_until(fd, b"Saving music list...")
    read_until(fd, b"\n")
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter() - t
    os.close(fd)
    if os.path.exists(listfile + ".old"):
        os.replace(listfile + ".old", listfile)
    settle()
    return took, status, latencies

settle()
base = best(baseline)
ztime = best(lambda: run_zinto()[0])
last = f"{count - 1:07d} - Some".encode()
_, status, latencies = run_zinto([
    ("End", b"\x1bOF", last),
    ("Home", b"\x1bOH", b"0000000 - Some"),
    ("PageDown", b"\x1b[6~", b"0000018 - Some"),
    ("Down", b"\x1bOB", b"0000019 - Some"),
])
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
limit = size + 32 * count + 16 * 1024 * 1024
print(f"list: {count} tunes, {size / 1e6:.1f} MB")
print(f"wc -l + cp: {base * 1000:.0f} ms; zinto start, first screen, ESC, save: {ztime * 1000:.0f} ms "
      f"({ztime / base:.2f} x, limit 3 x)")
print(f"peak memory: {peak / 2**20:.1f} MiB, limit {limit / 2**20:.1f} MiB")
for name, took in latencies:
    print(f"key {name}: {took * 1000:.2f} ms (limit 10 ms)")
print(f"exit status: {status >> 8}")
shutil.rmtree(work)
