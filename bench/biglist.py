#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Start, first screen, ESC and save on a list of a million tunes, against its yardsticks.

Each turn times, one after the other on the same file:
  - `wc -l` + `cp` + `sync` of the copy (the shell's way to read the list and keep a copy on disk),
  - the machine's limit: one read of the list, a write of a copy and its fsync, in this process
    (bench/limit.py),
  - Zinto started on the list, until its first screen, then ESC until its save has ended (the
    time to the first screen is shown apart as well),
once on a list already in the written form (the save copies it) and once on the same tunes with
CRLF line ends (the save writes the table out). Prints the median and the worst of the turns,
Zinto's peak memory beside its bound (file size + 32 bytes a tune + 16 MiB), how long each
cursor key takes to answer, and whether each goal holds; the status is 1 when one does not.
Usage: bench/biglist.py path/to/zinto [tunes] [turns]
"""
import os, pty, select, shutil, statistics, struct, subprocess, sys, tempfile, time, fcntl, termios

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from limit import read_copy_fsync  # noqa: E402

zinto = os.path.abspath(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
turns = int(sys.argv[3]) if len(sys.argv) > 3 else 11
work = tempfile.mkdtemp(prefix="zinto-bench-")
listfile = os.path.join(work, "list")


def line(i):
    return f"/home/user/Music/Artist {i % 97}/Album {i % 13}/{i:07d} - Some Track Title.ogg#245"


def make_list(path, end):
    with open(path, "w", newline="") as f:
        for i in range(count):
            f.write(line(i) + end)


forms = {"written form": os.path.join(work, "lf"), "CRLF": os.path.join(work, "crlf")}
make_list(forms["written form"], "\n")
make_list(forms["CRLF"], "\r\n")


def settle():
    # The file system's work for what a run left behind (a synced list removed, dirty copies)
    # is done before the next run, not during it.
    os.sync()


def put_list(source):
    shutil.copyfile(source, listfile)
    for stale in (listfile + ".old",):
        if os.path.exists(stale):
            os.unlink(stale)
    # Read once, so that every contender finds the list in the page cache.
    with open(listfile, "rb") as f:
        while f.read(1 << 20):
            pass
    settle()


def shell_yardstick():
    copy = listfile + ".copy"
    t = time.perf_counter()
    subprocess.run(["wc", "-l", listfile], stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["cp", listfile, copy], check=True)
    subprocess.run(["sync", copy], check=True)
    took = time.perf_counter() - t
    os.unlink(copy)
    settle()
    return took


def limit():
    copy = listfile + ".copy"
    took = read_copy_fsync(listfile, copy)
    os.unlink(copy)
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
            buf = buf[-4096:] + chunk
    return buf


def run_zinto(keys=()):
    """Start to the end of the save; the time, the exit status, the peak memory, key times."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.environ["TERM"] = "xterm-256color"
        os.environ["LANG"] = "C.UTF-8"
        os.execv(zinto, [zinto])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    t = time.perf_counter()
    read_until(fd, b"(v. 2003-08-13)")
    screen = time.perf_counter() - t
    latencies = []
    for name, seq, needle in keys:
        k = time.perf_counter()
        os.write(fd, seq)
        read_until(fd, needle)
        latencies.append((name, time.perf_counter() - k))
    os.write(fd, b"\x1b")
    read_until(fd, b"Saving music list...")
    read_until(fd, b"\n")
    _, status, usage = os.wait4(pid, 0)
    took = time.perf_counter() - t
    os.close(fd)
    if os.path.exists(listfile + ".old"):
        os.replace(listfile + ".old", listfile)
    settle()
    return took, screen, os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024, latencies


size = os.path.getsize(forms["written form"])
print(f"list: {count} tunes, {size / 1e6:.1f} MB ({os.path.getsize(forms['CRLF']) / 1e6:.1f} MB "
      f"with CRLF); {turns} turns")
failed = []
peak = 0
statuses = set()
for form, source in forms.items():
    times = {"wc -l + cp + sync": [], "limit (read, copy, fsync)": [], "zinto": [],
             "(zinto to its first screen)": []}
    put_list(source)
    for _ in range(turns):
        # The list the save formatted is put back as it was before the next turn.
        put_list(source)
        times["wc -l + cp + sync"].append(shell_yardstick())
        times["limit (read, copy, fsync)"].append(limit())
        took, screen, status, rss, _ = run_zinto()
        times["zinto"].append(took)
        times["(zinto to its first screen)"].append(screen)
        statuses.add(status)
        peak = max(peak, rss)
    print(f"\n{form}:")
    med = {k: statistics.median(v) for k, v in times.items()}
    for name, v in times.items():
        print(f"  {name:28s} median {med[name] * 1000:7.1f} ms, worst {max(v) * 1000:7.1f} ms, "
              f"best {min(v) * 1000:7.1f} ms")
    shell = med["zinto"] / med["wc -l + cp + sync"]
    spread = max(times["zinto"]) / med["zinto"]
    machine = med["zinto"] / med["limit (read, copy, fsync)"]
    goals = [
        (f"zinto median / wc+cp+sync median = {shell:.2f}", shell <= 1.5, "at most 1.5"),
        (f"zinto worst / zinto median = {spread:.2f}", spread <= 1.5, "at most 1.5"),
        (f"zinto median / limit median = {machine:.2f}", machine <= 2.0, "at most 2"),
    ]
    for text, ok, bound in goals:
        print(f"  goal: {text} ({bound}): {'holds' if ok else 'FAILS'}")
        if not ok:
            failed.append(f"{form}: {text}")

put_list(forms["written form"])
last = f"{count - 1:07d} - Some".encode()
_, _, status, rss, latencies = run_zinto([
    ("End", b"\x1bOF", last),
    ("Home", b"\x1bOH", b"0000000 - Some"),
    ("PageDown", b"\x1b[6~", b"0000018 - Some"),
    ("Down", b"\x1bOB", b"0000019 - Some"),
])
statuses.add(status)
peak = max(peak, rss)
bound = size + 32 * count + 16 * 1024 * 1024
print()
print(f"peak memory: {peak / 2**20:.1f} MiB, bound {bound / 2**20:.1f} MiB: "
      f"{'holds' if peak <= bound else 'FAILS'}")
if peak > bound:
    failed.append("peak memory")
for name, took in latencies:
    ok = took <= 0.010
    print(f"key {name}: {took * 1000:.2f} ms (at most 10 ms): {'holds' if ok else 'FAILS'}")
    if not ok:
        failed.append(f"key {name}")
print(f"exit status: {', '.join(map(str, sorted(statuses)))}")
if statuses != {0}:
    failed.append("exit status")
shutil.rmtree(work)
if failed:
    print("goals not met: " + "; ".join(failed))
    sys.exit(1)
