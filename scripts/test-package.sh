#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks it without installing it: its
# control fields (dpkg-deb -I), the files it holds, and the programs run from the extracted
# tree (dpkg-deb -x): zinto -v and --version, zinto-mklist --help and --version, and the
# example zinto.ini, whose players must be where the package puts them; and lintian's view of
# it. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(bash scripts/package.sh "${1:-build-package}" | tail -n 1)
version=$(sed -n 's/^#define ZINTO_VERSION "\(.*\)"$/\1/p' src/core/version.h)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0
check() {  # check WHAT COMMAND...: runs the command, which must succeed
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}
field() { dpkg-deb -f "$deb" "$1"; }
# has TEXT PATTERN: the text has a line or a part that matches the extended regular expression
has() { grep -Eq -- "$2" <<<"$1"; }

echo "package: $deb"
dpkg-deb -I "$deb"
check "the file is named zinto_${version//-/.}_$(dpkg --print-architecture).deb" \
    test "$(basename "$deb")" = "zinto_${version//-/.}_$(dpkg --print-architecture).deb"
check "Package is zinto" test "$(field Package)" = zinto
check "Version is Zinto's, $version with dots" test "$(field Version)" = "${version//-/.}"
check "Architecture is this machine's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
depends=$(field Depends)
for library in libc6 libncursesw6 libmpg123-0 libvorbisfile3; do
    check "Depends names $library" has "$depends" "(^|, )$library( |,|$)"
done
check "Recommends names the players of the example zinto.ini" \
    has "$(field Recommends)" "vorbis-tools.*mpg123|mpg123.*vorbis-tools"
check "Suggests names the decoders of play-silent for FLAC and Opus" \
    has "$(field Suggests)" "flac.*opus-tools"
check "Maintainer and Description are given" test -n "$(field Maintainer)" -a -n "$(field Description)"

dpkg-deb -x "$deb" "$tree"
for program in usr/bin/zinto usr/bin/zinto-mklist usr/libexec/zinto/play-silent \
    usr/libexec/zinto/zinto-mpg123; do
    check "$program is there and executable" test -x "$tree/$program"
done
for file in usr/share/zinto/zinto.ini usr/share/man/man1/zinto.1.gz \
    usr/share/man/man1/zinto-mklist.1.gz usr/share/doc/zinto/copyright; do
    check "$file is there" test -s "$tree/$file"
done

banner=$("$tree/usr/bin/zinto" -v 2>&1 >/dev/null)
check "zinto -v gives the banner of $version" has "$banner" "^'Zinto' $version "
check "zinto --version gives the same banner" test "$("$tree/usr/bin/zinto" --version 2>/dev/null)" = "$banner"
check "zinto --help names the file arguments" has "$("$tree/usr/bin/zinto" --help)" '^USAGE: .*zinto \[-h\] \[-v\] \[FILE\]\.\.\.$'
check "zinto-mklist --help gives its usage" has "$("$tree/usr/bin/zinto-mklist" --help)" '^Usage: zinto-mklist '
check "zinto-mklist --version agrees with zinto -v" \
    has "$("$tree/usr/bin/zinto-mklist" --version)" "^zinto-mklist $version "

# The example zinto.ini as copied: every player it names is where the package puts it.
ini=$tree/usr/share/zinto/zinto.ini
check "the example plays MP3 through the installed wrapper" \
    grep -qx '.mp3 .mp2,/usr/libexec/zinto/zinto-mpg123' "$ini"
check "the example names the installed play-silent" \
    grep -qx '#.ogg .mp3 .mp2 .flac .opus,/usr/libexec/zinto/play-silent' "$ini"
while IFS= read -r program; do
    check "the player $program of the example is in the package" test -x "$tree$program"
done < <(sed -n 's/^#\{0,1\}[^#,][^,]*,\([^,]*\).*/\1/p' "$ini" | grep '^/usr/libexec/zinto/' | sort -u)

# The wrapper hands its arguments on to mpg123: in its test mode (-t) mpg123 decodes the file
# without playing it and ends with status 0, sound device or not.
if command -v lame >/dev/null && [ -x /usr/bin/mpg123 ]; then
    python3 -c 'import struct,sys; sys.stdout.buffer.write(b"RIFF"+struct.pack("<I",36+8000)+b"WAVEfmt "+struct.pack("<IHHIIHH",16,1,1,8000,16000,2,16)+b"data"+struct.pack("<I",8000)+bytes(8000))' >"$tree/tone.wav"
    lame --quiet "$tree/tone.wav" "$tree/tone.mp3"
    check "the wrapper runs mpg123 on the file it is given" \
        "$tree/usr/libexec/zinto/zinto-mpg123" -t "$tree/tone.mp3"
fi

# Debian's own checks of a package: no errors and no warnings.
if command -v lintian >/dev/null; then
    check "lintian finds no error and no warning" lintian --fail-on error,warning "$deb"
fi

if [ "$failures" -ne 0 ]; then
    echo "package test: $failures checks failed" >&2
    exit 1
fi
echo "package test: all checks passed"
