#!/usr/bin/env python3
"""zinto-mklist against a short script using mutagen that prints the same whole-second lengths,
on a tree of 3,000 two-minute tunes: 1,000 each of MP3 at a constant bit rate with an Info
header (lame -b 128), MP3 of variable bit rate with a Xing header (lame -V 2) and Ogg Vorbis
(oggenc). The two run in turns, ROUNDS times each (default 7), on a warm cache; the medians and
their ratio are printed, and the lengths of the two are compared. As root, the bytes that each
reads from the disk on a cold cache (the caches dropped before each run) are counted too, for
the MP3 files alone and for the whole tree, from the child's rusage (ru_inblock: 512-byte
blocks read from the block device, the same count as read_bytes in /proc/<pid>/io).

The tree is made once, in ${XDG_CACHE_HOME:-~/.cache}/zinto-bench/, and used again: a few
distinct tunes of each kind are encoded and each is copied (real copies, not links) under many
names.

    bench/mklist.py [path of zinto-mklist]     (default: build/zinto-mklist)
"""
import math, os, resource, shutil, statistics, struct, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
MKLIST = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "zinto-mklist"))
ROUNDS = int(os.environ.get("ROUNDS", "7"))
KINDS = {  # folder: (encoder command before the input and output, extension)
    "cbr-info": (["lame", "--quiet", "-b", "128"], ".mp3"),
    "vbr-xing": (["lame", "--quiet", "-V", "2"], ".mp3"),
    "vorbis": (["oggenc", "-Q", "-o"], ".ogg"),
}
PER_KIND, DISTINCT = 1000, 10
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zinto-bench")
TREE = os.path.join(CACHE, "mklist-tree-1")

# The yardstick: what a user would write with mutagen to print the same list, unsorted.
YARDSTICK = r'''
import os, sys
import mutagen
for top in sys.argv[1:]:
    for folder, subfolders, names in os.walk(top):
        for name in names:
            if name.lower().endswith((".mp3", ".ogg")):
                path = os.path.join(folder, name)
                print(f"{path}#{int(mutagen.File(path).info.length)}")
'''


def mutagen_python():
    """A Python that has mutagen (Debian's python3-mutagen), installed when missing and root."""
    for python in ("/usr/bin/python3", sys.executable):
        if subprocess.run([python, "-c", "import mutagen"], capture_output=True).returncode == 0:
            return python
    if os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-qq", "python3-mutagen"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        return "/usr/bin/python3"
    sys.exit("the yardstick needs mutagen: apt-get install python3-mutagen")


def wav(path, seconds, seed):
    """A stereo tune of notes that change every 0.2 s over a quiet noise, 16-bit at 44.1 kHz."""
    rate, frames = 44100, int(seconds * 44100)
    note = int(0.2 * rate)
    bar = bytearray()
    x = seed * 7919 + 1
    for n in range(16):  # one bar of 16 notes, repeated
        f = 110 * 2 ** (((seed * 5 + n * 7) % 36) / 12)
        for i in range(note):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            noise = (x >> 16) % 600 - 300
            v = 6000 * math.sin(2 * math.pi * f * i / rate) * (1 - i / note) + noise
            bar += struct.pack("<hh", int(v), int(v * 0.8))
    data = (bar * (frames // (16 * note) + 1))[: frames * 4]
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                  struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) +
                  b"data" + struct.pack("<I", len(data)) + data)


def make_tree():
    if os.path.exists(os.path.join(TREE, "done")):
        return
    print(f"making the tree in {TREE} (once) ...", flush=True)
    shutil.rmtree(TREE, ignore_errors=True)
    sources = os.path.join(TREE, "sources")
    os.makedirs(sources)
    jobs = []
    for d in range(DISTINCT):
        # Two minutes and a half second or so: never near a whole second, where the two
        # programs could round apart.
        seconds = 118.5 + d * 0.37
        w = os.path.join(sources, f"tune{d}.wav")
        wav(w, seconds, d)
        for kind, (encoder, ext) in KINDS.items():
            out = os.path.join(sources, f"{kind}-{d}{ext}")
            args = encoder + [out, w] if encoder[0] == "oggenc" else encoder + [w, out]
            jobs.append(subprocess.Popen(args))
        while len(jobs) > 8:
            jobs.pop(0).wait()
    for job in jobs:
        if job.wait() != 0:
            sys.exit("an encoder failed")
    for kind, (_, ext) in KINDS.items():
        for i in range(PER_KIND):
            folder = os.path.join(TREE, "music", kind, f"Artist {i // 100}", f"Album {i // 10}")
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(os.path.join(sources, f"{kind}-{i % DISTINCT}{ext}"),
                            os.path.join(folder, f"{i % 10 + 1} Tune {i}{ext}"))
    shutil.rmtree(sources)
    open(os.path.join(TREE, "done"), "w").close()


def run(args, cwd):
    """Runs args with output to a pipe: its output, seconds, and bytes read from the disk."""
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{args[0]} failed with status {status}")
    return out.decode("utf-8", "surrogateescape"), took, usage.ru_inblock * 512


def lengths(text):
    table = {}
    for line in text.splitlines():
        name, _, seconds = line.rpartition("#")
        table[os.path.normpath(name)] = int(seconds)
    return table


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def main():
    if not os.access(MKLIST, os.X_OK):
        sys.exit(f"no zinto-mklist at {MKLIST} (build it first)")
    python = mutagen_python()
    make_tree()
    ours = [MKLIST, "music"]
    theirs = [python, "-c", YARDSTICK, "music"]

    out, _, _ = run(ours, TREE)
    mine = lengths(out)
    yard = lengths(run(theirs, TREE)[0])
    if len(mine) != 3 * PER_KIND or mine != yard:
        wrong = sorted(n for n in set(mine) | set(yard) if mine.get(n) != yard.get(n))
        sys.exit(f"the lengths differ ({len(mine)} listed, {len(yard)} by mutagen): {wrong[:5]}")
    print(f"{len(mine)} tunes, lengths equal to mutagen's; {processors()} processors")

    times = {"zinto-mklist": [], "mutagen script": []}
    for _ in range(ROUNDS):  # in turns, so that both see the same load of the machine
        times["zinto-mklist"].append(run(ours, TREE)[1])
        times["mutagen script"].append(run(theirs, TREE)[1])
    median = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        print(f"warm cache, {k:15} median {median[k]:.3f} s  (runs: {' '.join(f'{t:.3f}' for t in v)})")
    ratio = median["zinto-mklist"] / median["mutagen script"]
    print(f"zinto-mklist / mutagen script: {ratio:.2f} (goal: at most 0.50)")

    if os.geteuid() != 0 or os.environ.get("NO_COLD"):
        print("cold cache: skipped (needs root to drop the caches; NO_COLD unset)")
        return
    mp3s = 2 * PER_KIND
    for what, folders in (("the MP3 files", ["music/cbr-info", "music/vbr-xing"]),
                          ("the whole tree", ["music"])):
        for name, args in (("zinto-mklist", [MKLIST]), ("mutagen script", [python, "-c", YARDSTICK])):
            drop_caches()
            _, took, read = run(args + folders, TREE)
            per = f", {read / mp3s / 1024:.1f} KiB per MP3" if what == "the MP3 files" else ""
            print(f"cold cache, {what}, {name:15} {took:.3f} s, {read / 2**20:.1f} MiB read{per}")


def processors():
    return len(os.sched_getaffinity(0))


if __name__ == "__main__":
    main()
