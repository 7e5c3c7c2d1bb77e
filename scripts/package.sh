#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package of Zinto, zinto_VERSION_ARCH.deb, in a build folder of its own
# (build-package, or the folder given), and prints its path. It installs with
#
#   sudo apt-get install ./build-package/zinto_VERSION_ARCH.deb
#
# The package installs under /usr: the programs, their manual pages, the players that come
# with Zinto in /usr/libexec/zinto and the example zinto.ini in /usr/share/zinto; and the same
# zinto.ini as the conffile /etc/zinto/zinto.ini, which Zinto reads in a folder without one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
dir=${1:-build-package}
# Debian's build flags, hardening included, as a package built by Debian's own tools has them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS CFLAGS LDFLAGS
rm -f "$dir/CMakeCache.txt"  # the flags are read when the folder is made
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DZINTO_TESTS=OFF -DZINTO_DEBIAN=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
rm -f "$dir"/zinto_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/zinto_*.deb
