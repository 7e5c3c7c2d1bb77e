#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run once when the seeds change; the files it writes are committed. The Ogg seeds are made by
oggenc from short synthesised WAVs, so they differ (stream serial numbers) from run to run.
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def lists():
    write("list_reader", "written-form", "song.ogg#245\nMusic/Live.oga#3600\n")
    write("list_reader", "crlf", "a#01\r\nb\r\nc#7\r\n")
    write("list_reader", "no-hash-and-no-end", "no hash at all\nlast line without its end")
    write("list_reader", "empty", "")
    write("list_reader", "one-line-feed", "\n")
    write("list_reader", "every-form",
          "#245\n\n  blanks kept  #  12 rest dropped\nx#1#2\nplus#+7\nlow#-2147483649\n"
          "high#99999999999999999999\ntab#\t5\nnot a number#abc\ncr inside\r#3\nlast\r")
    write("list_reader", "long-line", "d/" + "n" * 2000 + ".ogg#12\nshort#1\n")
    write("list_reader", "nul-in-name", b"a\0b#3\n\0#0\n")


def inis():
    write("ini_reader", "worked-example",
          "  .ogg .oga,oggplay,-q -d wav\n#.mp3,oldplay,-x\n.mp3,mp3play\n.wav\n"
          ".mod .xm,,modplay\n.aac,aacplay,\n")
    write("ini_reader", "tricky",
          "\t#.flac,flacplay\n,,.mp3,, /usr/bin/mpg ,,-q -b 512,ignored\r\n"
          "   \n.Opus .SPX mp3,/bin/player\r\nno comma at all\n.m4a,m4aplay,-o wav")
    write("ini_reader", "too-many-rows",
          ".a .b .c .d .e .f,p1\n.g .h .i .j .k .l,p2,-x\n.m,p3\n")
    write("ini_reader", "field-too-long",
          ".ogg," + "/p" * 150 + ",-q\n.mp3,mp3play," + "-a" * 140 + "\n.wav,wavplay\n")
    write("ini_reader", "long-line", ".ogg,oggplay," + "-q " * 400 + "\n.mp3,mp3play\n")
    write("ini_reader", "empty", "")


def argument_strings():
    for name, text in [("blank", " "), ("empty", ""), ("options", "-q -b 512"),
                       ("long-option", "--stereo"), ("joined", "-a-b"), ("bare", "q"),
                       ("mixed", "  -o wav  --x---y z- -"), ("nul", b"-a\0-b")]:
        write("arguments", name, text)


def tag(title=b"", artist=b"", album=b"", year=b"", pad=b"\0"):
    def field(text, width):
        return text[:width] + pad * (width - len(text[:width]))
    return (b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
            + b"\0" * 30 + b"\x0c")


def id3_tags():
    audio = bytes(range(256)) * 2
    write("id3_reader", "nul-padded", audio + tag(b"Song", b"Band", b"Record", b"1999"))
    write("id3_reader", "blank-padded", tag(b"My Song", b"Band", b"", b"99", pad=b" "))
    write("id3_reader", "blanks-before-nul", tag(b"Song  ", b"Band\r  x", b"A" * 30, b"2000"))
    write("id3_reader", "full-fields",
          b"TAG" + b"T" * 30 + b"A" * 30 + b"L" * 30 + b"1999" + b"C" * 30 + b"\x01")
    write("id3_reader", "no-tag", audio)
    write("id3_reader", "short", b"TAG" + b"Song" + b"\0" * 40)
    write("id3_reader", "one-byte-short", tag(b"Song")[1:])


def tone(path, rate):
    """Writes a mono WAV file of a 440 Hz sine of 0.2 s at rate to path; returns the path."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(rate // 5)))
    return path


def ogg_files():
    with tempfile.TemporaryDirectory() as tmp:
        wav = tone(os.path.join(tmp, "tone.wav"), 8000)

        def encode(name, comments):
            out = os.path.join(tmp, name)
            args = ["oggenc", "-Q", "-q", "-1", "-o", out]
            for c in comments:
                args += ["-c", c]
            subprocess.run(args + [wav], check=True)
            with open(out, "rb") as f:
                return f.read()

        full = encode("full.ogg", ["TITLE=Song", "ARTIST=Band", "ALBUM=Record", "YEAR=1999"])
        write("ogg_reader", "all-four", full)
        write("ogg_reader", "spellings",
              encode("spellings.ogg", ["title=song", "Title=Mixed", "artist=", "DATE=1999",
                                       "SUBTITLE=Other", "ALBUMARTIST=Various", "year=2001"]))
        write("ogg_reader", "repeated-and-long",
              encode("long.ogg", ["TITLE=First", "TITLE=Second", "ALBUM=" + "\u00e9" * 200]))
        write("ogg_reader", "truncated", full[: len(full) // 2])
        write("ogg_reader", "not-ogg", b"OggS" + b"\0" * 60)


def length_files():
    """Seeds of length_reader: an extension, a line feed and a short tune of that format."""
    with tempfile.TemporaryDirectory() as tmp:
        low = tone(os.path.join(tmp, "low.wav"), 8000)
        high = tone(os.path.join(tmp, "high.wav"), 44100)
        ffmpeg = ["ffmpeg", "-v", "error", "-y", "-i", "IN"]
        encoders = [
            ("flac", low, ["flac", "-s", "-o", "OUT", "IN"]),
            ("oga", low, ["flac", "-s", "--ogg", "-o", "OUT", "IN"]),
            ("opus", low, ["opusenc", "--quiet", "IN", "OUT"]),
            ("spx", low, ["speexenc", "--quiet", "IN", "OUT"]),
            ("m4a", low, ffmpeg + ["-c:a", "aac", "OUT"]),
            ("m4b", low, ffmpeg + ["-c:a", "alac", "-f", "ipod", "OUT"]),
            ("aiff", low, ffmpeg + ["-f", "aiff", "OUT"]),
            ("wv", low, ["wavpack", "-q", "IN", "-o", "OUT"]),
            ("mpc", high, ["mpcenc", "--silent", "IN", "OUT"]),
            ("tta", low, ffmpeg + ["-f", "tta", "OUT"]),
            ("wma", low, ffmpeg + ["-c:a", "wmav2", "-f", "asf", "OUT"]),
            ("ogg", low, ["oggenc", "-Q", "-q", "-1", "-o", "OUT", "IN"]),
            ("mp3", low, ["lame", "--quiet", "-b", "32", "IN", "OUT"]),
        ]
        made = {}
        for extension, wav, command in encoders:
            out = os.path.join(tmp, "tune." + extension)
            subprocess.run([out if a == "OUT" else wav if a == "IN" else a for a in command],
                           check=True)
            with open(out, "rb") as f:
                made[extension] = f.read()
            write("length_reader", extension, extension.encode() + b"\n" + made[extension])
        with open(low, "rb") as f:
            write("length_reader", "wav", b"wav\n" + f.read())
        # Two streams one after the other, each with its own serial number.
        second = os.path.join(tmp, "second.ogg")
        subprocess.run(["oggenc", "-Q", "-q", "-1", "-s", "7", "-o", second, low], check=True)
        with open(second, "rb") as f:
            write("length_reader", "chained-ogg", b"ogg\n" + made["ogg"] + f.read())
        write("length_reader", "opus-named-ogg", b"ogg\n" + made["opus"])


def main():
    lists()
    inis()
    argument_strings()
    id3_tags()
    ogg_files()
    length_files()
    return 0


if __name__ == "__main__":
    sys.exit(main())
