#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package with scripts/package.sh and checks it without installing it: its
# control fields (dpkg-deb -I) and conffile, the files it holds, the machine-readable copyright
# file, and the programs run from the extracted tree (dpkg-deb -x): zinto -v and --version,
# zinto-mklist --help and --version, and the example zinto.ini, whose players must be where
# the package puts them or come with a package it depends on or recommends; the SPDX line of
# each source file; and lintian's view of it. Run by scripts/test.sh.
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
check "Maintainer is the project, with an address" \
    has "$(field Maintainer)" '^The Zinto developers <[^ <>@]+@[^ <>@]+\.[a-z]+>$'
check "Description is given" test -n "$(field Description)"
check "the package lists /etc/zinto/zinto.ini as a conffile" \
    test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/zinto/zinto.ini

dpkg-deb -x "$deb" "$tree"
for program in usr/bin/zinto usr/bin/zinto-mklist usr/libexec/zinto/play-silent \
    usr/libexec/zinto/zinto-mpg123; do
    check "$program is there and executable" test -x "$tree/$program"
done
for file in usr/share/zinto/zinto.ini etc/zinto/zinto.ini usr/share/man/man1/zinto.1.gz \
    usr/share/man/man1/zinto-mklist.1.gz usr/share/doc/zinto/copyright; do
    check "$file is there" test -s "$tree/$file"
done
check "/etc/zinto/zinto.ini is the example" cmp "$tree/etc/zinto/zinto.ini" "$tree/usr/share/zinto/zinto.ini"

# The copyright file in the machine-readable format: one stanza for all files, under the
# license of the LICENSE file, whose terms it gives.
copyright=$(cat "$tree/usr/share/doc/zinto/copyright")
check "copyright: the format line" has "$copyright" \
    '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$'
check "copyright: Upstream-Name zinto" has "$copyright" '^Upstream-Name: zinto$'
check "copyright: Upstream-Contact is the Maintainer" \
    has "$copyright" "^Upstream-Contact: $(field Maintainer)\$"
check "copyright: every file is GPL-2+" \
    test "$(sed -n '/^Files: \*$/,/^$/p' <<<"$copyright" | grep -c -e '^Copyright: .' -e '^License: GPL-2+$')" = 2
check "copyright: the GPL-2+ stanza gives the terms, version 2 or later" \
    has "$(sed -n '/^License: GPL-2+$/,$p' <<<"$copyright" | tail -n +2)" \
    'either version 2 of the License, or \(at your option\)'
check "copyright: the full text is that of LICENSE" cmp LICENSE /usr/share/common-licenses/GPL-2
check "copyright: nothing left to fill in" test -z "$(grep -o '@[A-Z_]*@' <<<"$copyright")"
unlicensed=$(find CMakeLists.txt src tests fuzz scripts bench man -type f \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.sh' -o -name '*.py' \
    -o -name '*.1' -o -name CMakeLists.txt -o -path 'scripts/*' \) \
    -exec grep -L -- '^.\{0,4\}SPDX-License-Identifier: GPL-2.0-or-later$' {} + || true)
check "every source file states its license in an SPDX line${unlicensed:+ (not: $unlicensed)}" \
    test -z "$unlicensed"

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
check "the example names the installed play-silent for every file" \
    grep -qx '#\.,/usr/libexec/zinto/play-silent' "$ini"
while IFS= read -r program; do
    check "the player $program of the example is in the package" test -x "$tree$program"
done < <(sed -n 's/^#\{0,1\}[^#,][^,]*,\([^,]*\).*/\1/p' "$ini" | grep '^/usr/libexec/zinto/' | sort -u)

# Every program that the example's rows, play-silent's included, and the players that come
# with Zinto start comes from a package that the package depends on or recommends, or from an
# essential one.
related=" $(field Depends | sed 's/ ([^)]*)//g; s/,/ /g') $(field Recommends | sed 's/,/ /g') "
# owner PATH: the installed package that holds the file (a link's own name first)
owner() {
    { dpkg -S "$1" || dpkg -S "$(readlink -f "$1")"; } 2>/dev/null | grep -v '^diversion' |
        sed -n '1s/: .*//p' || true
}
# provided PACKAGE: the package is named, essential, or what a named package depends on
provided() {
    local p=${1%%:*}
    case "$related" in *" $p "*) return 0 ;; esac
    [ "$(dpkg-query -W -f='${Essential}' "$p" 2>/dev/null)" = yes ] && return 0
    for named in $related; do
        dpkg-query -W -f='${Depends} ${Pre-Depends}\n' "$named" 2>/dev/null |
            grep -Eq "(^|[ ,])$p([ :,(]|$)" && return 0
    done
    return 1
}
{
    sed -n 's/^\.[^,]*,\([^,]*\).*/\1/p' "$ini" | grep -v '^/usr/libexec/zinto/' || true
    for helper in "$tree"/usr/libexec/zinto/*; do
        sed -n '1s/^#!\([^ ]*\).*/\1/p' "$helper"
        grep -o '/usr/bin/[a-z0-9_+-]*' "$helper" || true
    done
} | sort -u >"$tree/programs"
while IFS= read -r program; do
    package=$(owner "$program")
    check "$program (${package:-no package}) comes with a package that zinto names" \
        provided "${package:-none}"
done <"$tree/programs"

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
