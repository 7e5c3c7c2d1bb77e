#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds Zinto and runs it on a demo catalogue: a few short tunes
# synthesised on the spot into demo/, encoded as Ogg Vorbis and MP3 with tags, a zinto.ini for
# ogg123 and mpg123, and a list written by zinto-mklist. On a machine without a sound device
# the tunes are played by scripts/play-silent instead, which decodes them and plays them
# silently in real time, so that the clock ticks and a playlist goes on as with sound.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The tests are not needed here (they need GoogleTest and libvterm, which the test command
# installs); a build folder made by the test command is used as it is.
if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build
else
    cmake -S . -B build -DZINTO_TESTS=OFF
fi
cmake --build build -j"$(nproc)" --target zinto zinto-mklist

rm -rf demo
mkdir -p "demo/Morning Walk" "demo/Night Songs"

# Writes one tune as a WAV file: a melody of sine tones with a soft start and end per note.
# Arguments: the output file, the tempo in notes per second, then the notes (semitones above
# A3 = 220 Hz; "r" is a rest).
synth() {
    python3 - "$@" <<'PY'
import math, struct, sys, wave

out, rate_notes, notes = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
rate = 44100
note_len = int(rate / rate_notes)
frames = bytearray()
for n in notes:
    for i in range(note_len):
        if n == "r":
            v = 0.0
        else:
            f = 220.0 * 2 ** (int(n) / 12)
            env = min(1.0, i / 400, (note_len - i) / 2000)
            v = 0.35 * env * (math.sin(2 * math.pi * f * i / rate)
                              + 0.3 * math.sin(4 * math.pi * f * i / rate))
        frames += struct.pack("<h", int(v * 32767))
with wave.open(out, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(bytes(frames))
PY
}

# ogg FILE TITLE ARTIST ALBUM YEAR TEMPO NOTES...
ogg() {
    local file=$1 title=$2 artist=$3 album=$4 year=$5
    shift 5
    synth demo/tune.wav "$@"
    oggenc -Q -q 3 -t "$title" -a "$artist" -l "$album" -c "YEAR=$year" -o "$file" demo/tune.wav
    rm demo/tune.wav
}

# mp3 FILE TITLE ARTIST ALBUM YEAR TEMPO NOTES... (an ID3v1 tag at the end, which Zinto reads,
# and an ID3v2 tag at the start for other programs)
mp3() {
    local file=$1 title=$2 artist=$3 album=$4 year=$5
    shift 5
    synth demo/tune.wav "$@"
    lame --quiet -b 96 --tt "$title" --ta "$artist" --tl "$album" --ty "$year" --add-id3v2 \
        demo/tune.wav "$file"
    rm demo/tune.wav
    [ "$(tail -c 128 "$file" | head -c 3)" = TAG ] || { echo "no ID3v1 tag in $file" >&2; exit 1; }
}

ogg "demo/Morning Walk/01 Sunrise.ogg" "Sunrise" "The Sine Quartet" "Morning Walk" 2003 \
    2.5 0 4 7 12 7 4 0 4 7 12 16 19 24 r
ogg "demo/Morning Walk/02 Dew on the Grass.ogg" "Dew on the Grass" "The Sine Quartet" \
    "Morning Walk" 2003 3 12 11 9 7 9 11 12 14 16 14 12 11 12 r r r
mp3 "demo/Morning Walk/03 Birdsong.mp3" "Birdsong" "Ada Harmonic" "Morning Walk" 2004 \
    4 24 28 31 28 24 28 31 36 31 28 24 19 24 28 24 r 24 28 31 36 r r
mp3 "demo/Night Songs/01 Lullaby.mp3" "Lullaby" "Ada Harmonic" "Night Songs" 2005 \
    2 7 4 4 r 7 4 4 r 5 7 9 7 r
ogg "demo/Night Songs/02 Starlight.ogg" "Starlight" "The Sine Quartet" "Night Songs" 2005 \
    2 12 19 16 24 19 16 12 7 12 16 19 24 r r

# A sound device: a playback device of the kernel's sound system, or a sound server's socket.
has_sound() {
    compgen -G '/dev/snd/pcmC*D*p' >/dev/null && return 0
    [ -n "${PULSE_SERVER:-}" ] && return 0
    [ -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/pulse/native" ]
}

silent=""
if has_sound; then
    # mpg123 is started through the script that comes with Zinto, since the list of outputs
    # that it should try has commas, which a line of zinto.ini cannot hold.
    ogg123=$(command -v ogg123)
    cat > demo/zinto.ini <<INI
# Written by scripts/demo.sh: EXTENSIONS,PROGRAM,ARGUMENTS (see examples/zinto.ini.in).
.ogg,$ogg123,-q
.mp3 .mp2,$PWD/scripts/zinto-mpg123
INI
else
    silent="No sound device here: the demo's zinto.ini plays its tunes silently, in real time (scripts/play-silent)."
    cat > demo/zinto.ini <<INI
# Written by scripts/demo.sh: EXTENSIONS,PROGRAM,ARGUMENTS (see examples/zinto.ini.in).
# No sound device was found, so the tunes are played silently in real time.
.ogg .mp3 .mp2,$PWD/scripts/play-silent
INI
fi

cd demo
../build/zinto-mklist -o list
# Zinto's screen would cover a notice written before it starts: it comes when Zinto has ended,
# and only when Zinto got as far as its screen (and so its stderr.log).
rm -f stderr.log
status=0
../build/zinto || status=$?
if [ -n "$silent" ] && [ -e stderr.log ]; then echo "$silent"; fi
exit "$status"
