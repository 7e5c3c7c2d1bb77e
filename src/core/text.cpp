// SPDX-License-Identifier: GPL-2.0-or-later
// Text rules shared by the subsystems: the bounded field copy, the time format, the cut of a
// name to screen columns. Nothing here touches curses or the program state.
#include <climits>
#include <cstdint>
#include <cwchar>
#include <cstdio>
#include <cstring>

#include "core.h"

size_t copyField(char *dst, size_t size, const char *src, size_t srclen) {
    if (size == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        while (n < srclen && src[n] != '\0') n++;
    }
    if (n > size - 1) {
        // Cut at size - 1 bytes; when that byte continues a character begun before it, cut
        // before that character instead (a stray run of continuation bytes backs off at most 3).
        size_t cut = size - 1;
        for (int back = 0; back < 3 && cut > 0 &&
                           (static_cast<unsigned char>(src[cut]) & 0xC0) == 0x80;
             back++) {
            cut--;
        }
        if ((static_cast<unsigned char>(src[cut]) & 0xC0) == 0x80) cut = size - 1;
        n = cut;
    }
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
    dst[n] = '\0';
    return n;
}

std::string formatTime(int seconds) {
    char buf[32];
    snprintf(buf, sizeof buf, "%2d:%02d", seconds / 60, seconds % 60);
    return buf;
}

namespace {

// The controls of the direction of text (marks, embeddings, overrides and isolates): a
// terminal that honours them would reorder what follows them on the row, so a name or a tag
// could show other text than it holds.
bool isBidiControl(wchar_t wc) {
    return (wc >= 0x202A && wc <= 0x202E) || (wc >= 0x2066 && wc <= 0x2069) || wc == 0x200E ||
           wc == 0x200F || wc == 0x061C;
}

// What screenText shows of name within maxcols columns; *cols receives the columns it takes.
std::string cutForScreen(const char *name, int maxcols, int *shownCols) {
    std::string out;
    *shownCols = 0;
    if (name == nullptr || maxcols <= 0) return out;
    mbstate_t state{};
    size_t len = strlen(name);
    size_t i = 0;
    int cols = 0;
    while (i < len) {
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (b < 0x20 || b == 0x7F) {
            // A control character would move the cursor or clear the row: show it as ^X.
            if (cols + 2 > maxcols) break;
            out += '^';
            out += static_cast<char>(b == 0x7F ? '?' : b + '@');
            cols += 2;
            i++;
            continue;
        }
        wchar_t wc;
        size_t r = mbrtowc(&wc, name + i, len - i, &state);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r == 0) {
            state = mbstate_t{};
            if (cols + 1 > maxcols) break;
            out += '?';
            cols++;
            i++;
            continue;
        }
        int w = wcwidth(wc);
        if (w < 0 || isBidiControl(wc)) {
            // A character that the terminal cannot show (a C1 control, say), or one that
            // would change the direction of the text around it.
            if (cols + 1 > maxcols) break;
            out += '?';
            cols++;
            i += r;
            continue;
        }
        if (cols + w > maxcols) break;
        out.append(name + i, r);
        cols += w;
        i += r;
    }
    *shownCols = cols;
    return out;
}

}  // namespace

std::string screenText(const char *name, int maxcols) {
    int cols;
    return cutForScreen(name, maxcols, &cols);
}

int screenWidth(const char *text) {
    int cols;
    cutForScreen(text, INT_MAX, &cols);
    return cols;
}

bool isUtf8(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        unsigned char b = *p;
        int more;
        uint32_t cp;
        if (b < 0x80) {
            p++;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            cp = b & 0x07;
        } else {
            return false;  // a continuation byte without a lead, C0, C1 or F5 to FF
        }
        p++;
        for (int k = 0; k < more; k++, p++) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
    }
    return true;
}

std::string tagText(const char *field, bool id3v1) {
    if (!id3v1 || isUtf8(field)) return field;
    // Each Latin-1 byte is the character of the same number, written in the locale's character
    // set; a character that the locale cannot write shows as '?', as on the rest of the screen.
    std::string out;
    mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(field); *p != 0; p++) {
        size_t n = wcrtomb(buf, static_cast<wchar_t>(*p), &state);
        if (n == static_cast<size_t>(-1)) {
            state = mbstate_t{};
            out += '?';
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

void upperAscii(char *s) {
    for (; *s; s++) {
        if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
    }
}

std::string nameForMessage(const std::string &name) {
    if (name.size() <= MESSAGE_NAME_BYTES) return name;
    char cut[MESSAGE_NAME_BYTES + 1];
    size_t kept = copyField(cut, sizeof cut, name.data(), name.size());
    return std::string(cut, kept) + "... (" + std::to_string(name.size()) + " bytes)";
}
