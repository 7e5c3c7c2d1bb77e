#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""zinto-mklist against the same work done by the usual tools, on a tree of 30,000 tunes:

  MP3 at a constant bit rate with an Info header (lame -b 128)                     6,000
  MP3 of variable bit rate with a Xing header and an ID3v2 tag holding a 40 KB
    picture (lame -V 2 --ti)                                                      6,000
  MP3 of variable bit rate with a Xing header (lame -V 2)                          6,000
  MP3 at a constant bit rate without any header, with an ID3v2 tag (lame -t):
    measured from its frames at a few places, which show it to be at one rate     3,000
  Ogg Vorbis (oggenc)                                                             7,000
  FLAC (flac)                                                                     1,000
  Opus (opusenc)                                                                  1,000

The yardsticks print the same lines NAME#SECONDS (unsorted):
  - a short script using mutagen, run in a pool of as many processes as zinto-mklist has
    reader threads (one for each processor it may run on), the files of the walk handed out in
    chunks;
  - ffprobe, one process per file, through xargs -P with as many at once.

Warm cache: zinto-mklist and the mutagen pool run in turns, ROUNDS times each (default 5); the
medians and their ratio are printed. ffprobe, which starts 30,000 processes, runs once, for its
lengths and its time. The lengths
of zinto-mklist and of mutagen must agree on every file (ffprobe's are counted, not required:
it guesses the length of an MP3 without a header from its bit rate).

Cold cache (root only; NO_COLD=1 skips it): for each folder of the tree, the caches are dropped
(echo 3 > /proc/sys/vm/drop_caches) before each program runs on that folder alone; the bytes
that it and its children read from the disk (ru_inblock of wait4: 512-byte blocks, the count
that read_bytes of /proc/<pid>/io gives) are printed per file, with the time. The cold runs of
the whole tree give the cold ratio of zinto-mklist and the mutagen pool.

The goals, printed with the figures: zinto-mklist at least 5 times as fast as the mutagen pool
on the warm tree, and reading no more bytes per file than mutagen on a cold cache, for every
folder. The exit status is 1 when the lengths disagree or a goal is missed.

Damaged files (DAMAGED, a folder of its own, not timed): 160 MPEG files of three encodings
(MP3 at one bit rate and of variable bit rate without a header, MP2 made by ffmpeg) with runs
of zeros or of noise put in, the start or the end cut, or bits flipped, each listed against
the audio that ffmpeg decodes from it: the goal is every length within a second of that audio
(the whole seconds listed at most 50 ms past it, and it less than a second and 50 ms past
them: two decoders differ by a few frames at a cut end).

The tree is made once, in ${XDG_CACHE_HOME:-~/.cache}/zinto-bench/, and used again: ten distinct
tunes of each kind (10.5 to 10.9 s, never near a whole second, where two programs could round
apart) are encoded and each is copied (real copies, not links) under many names. The tunes are
short so that the tree (about 5 GB) stays in the cache of a machine shared with others. An MP3
without a header that is not at one bit rate throughout is walked frame by frame to its end,
a cost that grows with the length of the tune; mutagen guesses that length from the file's
size, rightly only at one bit rate.

    bench/mklist.py [path of zinto-mklist]     (default: build/zinto-mklist)
"""
import math, os, random, shutil, statistics, struct, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
MKLIST = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "zinto-mklist"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
TAGS = ["--add-id3v2", "--tt", "A title", "--ta", "An artist", "--tl", "An album", "--ty", "2003"]
KINDS = {  # folder: (encoder command before the input and output, extension, files)
    "cbr-info": (["lame", "--quiet", "-b", "128"], ".mp3", 6000),
    "vbr-xing-picture": (["lame", "--quiet", "-V", "2"] + TAGS + ["--ti", "@COVER@"], ".mp3", 6000),
    "vbr-xing": (["lame", "--quiet", "-V", "2"], ".mp3", 6000),
    "cbr-bare-id3v2": (["lame", "--quiet", "-b", "128", "-t"] + TAGS, ".mp3", 3000),
    "vorbis": (["oggenc", "-Q", "-o"], ".ogg", 7000),
    "flac": (["flac", "--silent", "-o"], ".flac", 1000),
    "opus": (["opusenc", "--quiet"], ".opus", 1000),
}
DISTINCT = 10
GOAL_SPEED = 5.0
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zinto-bench")
TREE = os.path.join(CACHE, "mklist-tree-2")
DAMAGED = os.path.join(CACHE, "mklist-damaged-1")
DAMAGED_ENCODERS = {  # extension: encoder command, IN the WAV file and OUT the music file
    "cbr.mp3": ["lame", "--quiet", "-b", "128", "-t", "IN", "OUT"],
    "vbr.mp3": ["lame", "--quiet", "-V", "2", "-t", "IN", "OUT"],
    "mp2": ["ffmpeg", "-v", "error", "-y", "-i", "IN", "-c:a", "mp2", "-b:a", "192k", "OUT"],
}
DAMAGE = ["zeros", "noise", "cut-start", "cut-end", "bits"]

# The yardstick: what a user would write with mutagen to print the same list, unsorted, in a
# pool of processes.
YARDSTICK = r'''
import os, sys
from multiprocessing import Pool
import mutagen

def length(path):
    return f"{path}#{int(mutagen.File(path).info.length)}"

if __name__ == "__main__":
    paths = [os.path.join(folder, name)
             for top in sys.argv[2:] for folder, _, names in os.walk(top) for name in names
             if name.lower().endswith((".mp3", ".ogg", ".flac", ".opus"))]
    with Pool(int(sys.argv[1])) as pool:
        for line in pool.imap_unordered(length, paths, chunksize=64):
            print(line)
'''

# ffprobe takes one file; xargs runs as many at once as there are processors. Each line is
# written whole, so that the lines of the processes do not mix.
FFPROBE = r'''
find "$@" -type f \( -name '*.mp3' -o -name '*.ogg' -o -name '*.flac' -o -name '*.opus' \) -print0 |
xargs -0 -P "$JOBS" -n 32 sh -c 'for f; do
    d=$(ffprobe -v quiet -show_entries format=duration -of csv=p=0 "$f"); printf "%s#%s\n" "$f" "$d"
done' sh
'''


def mutagen_python():
    """A Python that has mutagen (Debian's python3-mutagen), installed when missing and root."""
    for python in ("/usr/bin/python3", sys.executable):
        if subprocess.run([python, "-c", "import mutagen"], capture_output=True).returncode == 0:
            return python
    install(["python3-mutagen"])
    return "/usr/bin/python3"


def install(packages):
    if os.geteuid() != 0:
        sys.exit(f"the bench needs: apt-get install {' '.join(packages)}")
    subprocess.run(["apt-get", "install", "-y", "-qq"] + packages, check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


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
    missing = [p for p, tool in (("lame", "lame"), ("vorbis-tools", "oggenc"), ("flac", "flac"),
                                 ("opus-tools", "opusenc")) if shutil.which(tool) is None]
    if missing:
        install(missing)
    print(f"making the tree in {TREE} (once) ...", flush=True)
    shutil.rmtree(TREE, ignore_errors=True)
    sources = os.path.join(TREE, "sources")
    os.makedirs(sources)
    cover = os.path.join(sources, "cover.jpg")
    with open(cover, "wb") as out:  # what a tagger takes for a JPEG picture of 40 KB
        out.write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + os.urandom(40000) + b"\xff\xd9")
    jobs = []
    for d in range(DISTINCT):
        seconds = 10.5 + d * 0.037
        w = os.path.join(sources, f"tune{d}.wav")
        wav(w, seconds, d)
        for kind, (encoder, ext, _) in KINDS.items():
            out = os.path.join(sources, f"{kind}-{d}{ext}")
            encoder = [cover if a == "@COVER@" else a for a in encoder]
            args = encoder + [out, w] if encoder[-1] == "-o" else encoder + [w, out]
            jobs.append(subprocess.Popen(args))
        while len(jobs) > 8:
            if jobs.pop(0).wait() != 0:
                sys.exit("an encoder failed")
    for job in jobs:
        if job.wait() != 0:
            sys.exit("an encoder failed")
    for kind, (_, ext, count) in KINDS.items():
        for i in range(count):
            folder = os.path.join(TREE, "music", kind, f"Artist {i // 100}", f"Album {i // 10}")
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(os.path.join(sources, f"{kind}-{i % DISTINCT}{ext}"),
                            os.path.join(folder, f"{i % 10 + 1} Tune {i}{ext}"))
    shutil.rmtree(sources)
    open(os.path.join(TREE, "done"), "w").close()


def decoded_seconds(path):
    """Seconds of the audio that ffmpeg decodes from path, by the frames of its WAV output."""
    out = subprocess.run(["ffmpeg", "-v", "quiet", "-i", path, "-f", "wav", "-"],
                         capture_output=True).stdout
    at, channels, rate, bits = 12, 0, 0, 0
    while at + 8 <= len(out):
        tag, size = out[at:at + 4], struct.unpack("<I", out[at + 4:at + 8])[0]
        if tag == b"fmt ":
            channels, rate, _, _, bits = struct.unpack("<HIIHH", out[at + 10:at + 24])
        elif tag == b"data":
            return (len(out) - at - 8) / (channels * rate * bits // 8) if rate else 0.0
        at += 8 + size + (size & 1)
    return 0.0


def make_damaged():
    """The folder of damaged MPEG files, with the decoded length of each in decoded.txt."""
    done = os.path.join(DAMAGED, "decoded.txt")
    if os.path.exists(done):
        return
    print(f"making the damaged files in {DAMAGED} (once) ...", flush=True)
    shutil.rmtree(DAMAGED, ignore_errors=True)
    os.makedirs(os.path.join(DAMAGED, "music"))
    rand = random.Random(29)
    lines = []
    for d in range(DISTINCT // 2 + 1):
        w = os.path.join(DAMAGED, f"tune{d}.wav")
        wav(w, 10.5 + d * 0.037, d)
        for ext, encoder in DAMAGED_ENCODERS.items():
            whole = os.path.join(DAMAGED, f"whole.{ext}")
            subprocess.run([w if a == "IN" else whole if a == "OUT" else a for a in encoder],
                           check=True)
            data = open(whole, "rb").read()
            os.unlink(whole)
            for k in range(9):
                kind, b = DAMAGE[k % len(DAMAGE)], bytearray(data)
                if kind in ("zeros", "noise"):
                    at, n = rand.randrange(len(b)), rand.randrange(1, 9000)
                    b[at:at] = bytes(n) if kind == "zeros" else rand.randbytes(n)
                elif kind == "cut-start":
                    b = b[rand.randrange(1, 4000):]
                elif kind == "cut-end":
                    b = b[:rand.randrange(len(b) // 4, len(b))]
                else:
                    for _ in range(rand.randrange(1, 30)):
                        b[rand.randrange(len(b))] ^= 1 << rand.randrange(8)
                name = os.path.join("music", f"{d}-{k}-{kind}.{ext}")
                with open(os.path.join(DAMAGED, name), "wb") as out:
                    out.write(b)
                lines.append(f"{name}#{decoded_seconds(os.path.join(DAMAGED, name)):.3f}\n")
        os.unlink(w)
    with open(done, "w") as out:
        out.writelines(lines)


def check_damaged():
    """Prints how many damaged files are listed within a second of their decoded audio; true
    when all are."""
    make_damaged()
    decoded = {}
    for line in open(os.path.join(DAMAGED, "decoded.txt")):
        name, _, seconds = line.strip().rpartition("#")
        decoded[os.path.normpath(name)] = float(seconds)
    listed = lengths(run([MKLIST, "music"], DAMAGED)[0])
    off = sorted(n for n, d in decoded.items()
                 if listed.get(n) is None or not (listed[n] - 0.05 <= d < listed[n] + 1.05))
    state = "all" if not off else f"{len(decoded) - len(off)}; e.g. {off[0]}: " \
            f"{listed.get(off[0])} against {decoded[off[0]]:.2f}"
    print(f"damaged MPEG files: {len(decoded)}, lengths within a second of ffmpeg's decoded "
          f"audio: {state} (goal: all: {'met' if not off else 'NOT MET'})")
    return not off


def run(args, cwd, env=None):
    """Runs args with output to a pipe: its output, seconds, and bytes read from the disk by it
    and by the children it waited for."""
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env)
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
        try:
            table[os.path.normpath(name)] = int(float(seconds))
        except ValueError:
            table[os.path.normpath(name)] = None  # ffprobe found no duration
    return table


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def processors():
    return len(os.sched_getaffinity(0))


def folder_of(name):
    return name.split(os.sep)[1]


def main():
    if not os.access(MKLIST, os.X_OK):
        sys.exit(f"no zinto-mklist at {MKLIST} (build it first)")
    python = mutagen_python()
    if shutil.which("ffprobe") is None:
        install(["ffmpeg"])
    make_tree()
    jobs = processors()
    total = sum(count for _, _, count in KINDS.values())
    ours = lambda folders: [MKLIST] + folders
    theirs = lambda folders: [python, "-c", YARDSTICK, str(jobs)] + folders
    ffprobe = lambda folders: ["sh", "-c", FFPROBE, "sh"] + folders
    ffenv = dict(os.environ, JOBS=str(jobs))
    failed = False

    mine = lengths(run(ours(["music"]), TREE)[0])
    yard = lengths(run(theirs(["music"]), TREE)[0])
    out, ffprobe_time, _ = run(ffprobe(["music"]), TREE, ffenv)
    probed = lengths(out)
    print(f"{total} tunes, {jobs} processors: {jobs} reader threads, {jobs} mutagen processes, "
          f"{jobs} ffprobe at once")
    for kind in KINDS:
        names = [n for n in set(mine) | set(yard) if folder_of(n) == kind]
        differ = sorted(n for n in names if mine.get(n) != yard.get(n))
        apart = sum(1 for n in names if probed.get(n) != yard.get(n))
        state = "equal" if not differ else f"{len(differ)} differ, e.g. {differ[0]}: " \
                f"{mine.get(differ[0])} against {yard.get(differ[0])}"
        print(f"  {kind:17} {len(names):5} files, lengths of zinto-mklist and mutagen {state}; "
              f"ffprobe's differ for {apart}")
        failed = failed or bool(differ) or len(names) != KINDS[kind][2]

    failed = not check_damaged() or failed

    times = {"zinto-mklist": [], "mutagen pool": []}
    for i in range(ROUNDS):  # in turns, so that both see the same load of the machine
        times["zinto-mklist"].append(run(ours(["music"]), TREE)[1])
        times["mutagen pool"].append(run(theirs(["music"]), TREE)[1])
    median = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        print(f"warm cache, {k:13} median {median[k]:7.3f} s  (runs: {' '.join(f'{t:.3f}' for t in v)})")
    print(f"warm cache, ffprobe       once   {ffprobe_time:7.3f} s")
    speed = median["mutagen pool"] / median["zinto-mklist"]
    met = speed >= GOAL_SPEED
    failed = failed or not met
    print(f"warm: zinto-mklist {speed:.1f}x as fast as the mutagen pool, "
          f"{ffprobe_time / median['zinto-mklist']:.0f}x as fast as ffprobe "
          f"(goal: at least {GOAL_SPEED:.0f}x the mutagen pool: {'met' if met else 'NOT MET'})")

    if os.geteuid() != 0 or os.environ.get("NO_COLD"):
        print("cold cache: skipped (needs root to drop the caches; NO_COLD unset)")
        sys.exit(1 if failed else 0)
    cold = {}
    for name, command in (("zinto-mklist", ours), ("mutagen pool", theirs)):
        drop_caches()
        cold[name] = run(command(["music"]), TREE)[1]
    print(f"cold cache, the whole tree: zinto-mklist {cold['zinto-mklist']:.2f} s, mutagen pool "
          f"{cold['mutagen pool']:.2f} s: zinto-mklist "
          f"{cold['mutagen pool'] / cold['zinto-mklist']:.1f}x as fast")
    print("cold cache, bytes read per file (goal: zinto-mklist no more than mutagen):")
    for kind, (_, _, count) in KINDS.items():
        read, took = {}, {}
        for name, command in (("zinto-mklist", ours), ("mutagen pool", theirs)):
            drop_caches()
            _, took[name], read[name] = run(command([os.path.join("music", kind)]), TREE)
        met = read["zinto-mklist"] <= read["mutagen pool"]
        failed = failed or not met
        print(f"  {kind:17} zinto-mklist {read['zinto-mklist'] / count / 1024:7.1f} KiB "
              f"({took['zinto-mklist']:.2f} s), mutagen pool "
              f"{read['mutagen pool'] / count / 1024:7.1f} KiB ({took['mutagen pool']:.2f} s): "
              f"{'met' if met else 'NOT MET'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
