#!/usr/bin/env bash
# Installs what building, testing and the demo need, on Debian, when it is missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libncurses-dev libgtest-dev libvterm-dev
          libvorbis-dev vorbis-tools lame mpg123 libmpg123-dev groff-base
          clang-14 libclang-rt-14-dev python3)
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
