#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that are missing.
#
#   bash scripts/deps.sh         what building Zinto, its package and running the demo need
#                                (ffmpeg, which play-silent decodes with)
#   bash scripts/deps.sh test    that, and what the tests need: GoogleTest and libvterm for the
#                                unit and end-to-end tests, the encoders and decoders of the
#                                formats whose lengths zinto-mklist reads, lintian for the
#                                package test, acl and attr for the lists with ACLs and extended
#                                attributes of the save tests, clang and its sanitizer runtime
#                                for the fuzz targets
set -euo pipefail
packages=(build-essential cmake pkg-config libncurses-dev libvorbis-dev vorbis-tools lame mpg123
          libmpg123-dev libtag1-dev groff-base python3 ffmpeg file)
case "${1:-}" in
    "") ;;
    test) packages+=(libgtest-dev libvterm-dev flac opus-tools speex wavpack musepack-tools ffmpeg
                     lintian acl attr clang-14 libclang-rt-14-dev) ;;
    *) echo "usage: bash scripts/deps.sh [test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
