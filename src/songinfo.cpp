// SPDX-License-Identifier: GPL-2.0-or-later
// Song information: the tags of the tune started last, which tag reader a file goes to, the
// opening of a tag file, and the "i" pop-up's keys and layout (screen.cpp draws it).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zinto.h"

SongInfo currentSong;

namespace {

constexpr int ESC = 27;
constexpr int POPUP_HEIGHT = 7;
constexpr int POPUP_TOP = 10;
// Wide enough for any field: a byte of a field never shows as more than two columns (^X), and
// texts wider than the pop-up are left to wrap inside it.
constexpr int UNCUT = 2 * FIELD_SIZE;

// A field of currentSong as the pop-up shows it.
std::string shownField(const char *field) {
    return screenText(tagText(field, currentSong.id3v1).c_str(), UNCUT);
}

// One cell of the pop-up while its inside is laid out: the character that starts there, or
// the right half of the two-column character in the cell before (right).
struct PopupCell {
    std::string text = " ";
    bool right = false;
};

// Puts a character of width columns (1 or 2) at column x of row, as curses does when it writes
// over a character: of a two-column character that it covers only in part, the other half is
// left blank.
void putPopupCell(std::vector<PopupCell> &row, size_t x, const std::string &text, int width) {
    size_t end = x + static_cast<size_t>(width);
    if (row[x].right) row[x - 1] = PopupCell{};
    if (end < row.size() && row[end].right) row[end] = PopupCell{};
    row[x] = PopupCell{text, false};
    if (width == 2) row[x + 1] = PopupCell{"", true};
}

}  // namespace

std::vector<std::string> popupRows(const std::vector<std::string> &lines, int inner) {
    const size_t cols = static_cast<size_t>(std::max(inner, 0)) + 2;
    std::vector<std::vector<PopupCell>> grid(POPUP_HEIGHT, std::vector<PopupCell>(cols));
    // Line i is written at column 1 of row i + 1 and wraps at the window's right edge to
    // column 0 of the next row, as curses wraps it; nothing is written below the last row.
    for (size_t i = 0; i < lines.size() && i + 1 < grid.size(); i++) {
        const std::string &line = lines[i];
        size_t r = i + 1, x = 1;
        mbstate_t state{};
        for (size_t at = 0; at < line.size() && r < grid.size();) {
            wchar_t wc;
            size_t n = mbrtowc(&wc, line.data() + at, line.size() - at, &state);
            if (n == 0 || n > line.size() - at) break;  // the texts are screen-safe already
            std::string ch = line.substr(at, n);
            at += n;
            int width = wcwidth(wc);
            if (width <= 0) {
                // A combining character goes with the character before it.
                if (x > 0) grid[r][grid[r][x - 1].right ? x - 2 : x - 1].text += ch;
                continue;
            }
            if (x + static_cast<size_t>(width) > cols) {
                // A character too wide for the rest of the row goes to the next one.
                putPopupCell(grid[r], x, " ", 1);
                r++;
                x = 0;
                if (r >= grid.size()) break;
            }
            putPopupCell(grid[r], x, ch, width);
            x += static_cast<size_t>(width);
            if (x >= cols) {
                r++;
                x = 0;
            }
        }
    }
    // The border covers the first and the last column of every row.
    std::vector<std::string> rows;
    for (size_t r = 1; r + 1 < grid.size(); r++) {
        putPopupCell(grid[r], 0, "|", 1);
        putPopupCell(grid[r], cols - 1, "|", 1);
        std::string text;
        for (size_t x = 1; x + 1 < cols; x++) text += grid[r][x].text;
        rows.push_back(text);
    }
    return rows;
}

FILE *openTagFile(const char *filename) {
    if (access(filename, R_OK) != 0) return nullptr;
    int fd = openRegularFile(filename);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}

void get_song_struct(const char *filename) {
    currentSong.title[0] = '\0';
    currentSong.artist[0] = '\0';
    currentSong.album[0] = '\0';
    currentSong.year[0] = '\0';
    currentSong.id3v1 = false;

    if (isOggName(filename)) {
        oggData(filename, &currentSong);
    } else {
        mp3Data(filename, &currentSong);
    }
}

PopupGeometry popupGeometry(int longest, int cols, int lines) {
    PopupGeometry g;
    g.inner = std::min(longest + 8, cols - 10);
    g.width = g.inner + 2;
    g.height = POPUP_HEIGHT;
    // The list window takes screen rows 2 to lines - 5. Where row 10 would put the pop-up's
    // foot below it, the pop-up stands on the list window's last rows instead.
    const int listTop = 2, listEnd = lines - 4;
    g.top = std::min(POPUP_TOP, listEnd - POPUP_HEIGHT);
    if (g.top < listTop) g.top = -1;
    g.left = cols / 2 - g.inner / 2;
    return g;
}

namespace {

// The rows inside the pop-up for the tags of currentSong, inner columns wide. Texts wider than
// the pop-up wrap inside it and the later lines are drawn over them; the rows are laid out
// first so that no character is left half covered, which would put the border out of line.
std::vector<std::string> songInfoRows(int inner) {
    return popupRows(
        {"Title: " + shownField(currentSong.title), "Artist: " + shownField(currentSong.artist),
         "Album: " + shownField(currentSong.album), "Year: " + shownField(currentSong.year),
         "ESC to exit"},
        inner);
}

void drawSongInfo() { drawPopup(songInfoRows); }

// Opens the pop-up for the tags of currentSong and draws it. On a screen too small for it (a
// list window of fewer than 7 rows, or no columns left between the borders) there is none.
void openSongInfo() {
    // The pop-up is as wide as its longest text on the screen, in columns.
    int longest = std::max({screenWidth(shownField(currentSong.title).c_str()),
                            screenWidth(shownField(currentSong.artist).c_str()),
                            screenWidth(shownField(currentSong.album).c_str())});
    openPopup(popupGeometry(longest, COLS, LINES));
    drawSongInfo();
}

}  // namespace

void view_songinfo() {
    if (currentSong.title[0] == '\0' && currentSong.artist[0] == '\0' &&
        currentSong.album[0] == '\0') {
        fputs("No title available for this song... or anything else for that matter.\n", stderr);
        return;
    }
    openSongInfo();
    setDrawOnTop(drawSongInfo);
    // The first key only acknowledges the pop-up, even when it is ESC. A change of the
    // terminal's size lays the main screen out anew and shows the pop-up again in its place,
    // which then swallows its first key as well: ESC ESC closes it, whatever came before.
    // Where there is no place for it, nothing waits to be acknowledged: one ESC returns.
    bool acknowledged = popupWindow() == nullptr;
    for (;;) {
        int key = readKey(acknowledged ? stdscr : popupWindow());
        if (key == KEY_RESIZE) {
            closePopup();
            relayoutScreen();
            openSongInfo();
            acknowledged = popupWindow() == nullptr;
            continue;
        }
        if (!acknowledged) {
            acknowledged = true;
        } else if (key == ESC) {
            break;
        }
    }
    setDrawOnTop(nullptr);
    closePopup();
    redrawAfterPopup();
}
