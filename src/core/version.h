// SPDX-License-Identifier: GPL-2.0-or-later
// The version of Zinto, shown by "zinto -v", on the main screen's help line and by
// "zinto-mklist --version"; the build takes the package version from it too.
#pragma once

#define ZINTO_VERSION "2003-08-13"
