// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end harness: runs a program in a real pseudo-terminal and reads its screen through a
// terminal emulator (libvterm), attributes included.
//
// The harness has no threads: every wait pumps whatever the program has written into the
// emulator, so the screen is current whenever a wait returns. Nothing here sleeps blindly; every
// wait polls for a condition and fails, with a dump of the screen, when its timeout runs out.
//
//   Terminal term(options);                       // forkpty + exec, 80x24 by default
//   ASSERT_TRUE(term.waitForText(0, "<nothing is playing>"));
//   term.press(Key::Down);                        // or term.send("t")
//   ASSERT_TRUE(term.waitForScreen([](const Terminal &t) { ... }, "cursor on row 3"));
//   EXPECT_EQ(term.row(2), " 1:00 a.ogg");        // trailing blanks trimmed
//   EXPECT_TRUE(term.cell(2, 7).isPair(3));       // black on white
//   ExitStatus st = term.waitExit();              // st.exited, st.code, st.signal
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace e2e {

using std::chrono::milliseconds;
constexpr milliseconds kDefaultTimeout{5000};

// The keys whose escape sequences a test needs. The sequences are those of the xterm-256color
// terminfo in keypad-transmit mode (curses programs switch it on with smkx).
enum class Key {
    Up,         // \033OA
    Down,       // \033OB
    Right,      // \033OC
    Left,       // \033OD
    Home,       // \033OH
    End,        // \033OF
    PageUp,     // \033[5~
    PageDown,   // \033[6~
    Insert,     // \033[2~
    Delete,     // \033[3~
    F1,         // \033OP
    F5,         // \033[15~
    Escape,     // \033
    Enter,      // \r
    Backspace,  // \177
    CtrlL,      // \014
};
// The bytes that the terminal sends for key.
std::string keyBytes(Key key);
// A readable name of the key, for messages ("PageDown").
const char *keyName(Key key);

// A colour as the emulator reports it: an index into the palette (0..255), the terminal's
// default colour, or a direct RGB colour (which curses with xterm-256color does not use).
struct Color {
    enum Kind { Default, Indexed, Rgb } kind = Default;
    int index = -1;  // valid when kind == Indexed
    bool operator==(const Color &o) const {
        return kind == o.kind && (kind != Indexed || index == o.index);
    }
    bool operator!=(const Color &o) const { return !(*this == o); }
    static Color indexed(int i) { return Color{Indexed, i}; }
    static Color byDefault() { return Color{Default, -1}; }
    std::string describe() const;  // "3", "default", "rgb"
};

// One screen cell.
struct Cell {
    std::string text;  // the character(s) of the cell in UTF-8; " " for an empty cell, "" for
                       // the right half of a double-width character
    int width = 1;     // 2 for the left half of a double-width character
    bool bold = false;
    bool underline = false;
    bool reverse = false;  // also what curses' standout gives on xterm
    bool italic = false;
    bool blink = false;
    Color fg, bg;

    // True when fg/bg are those of one of the program's colour pairs: 1 = 3 on 0, 2 = 2 on 0,
    // 3 = 0 on 7. Pair 0 is curses' "no colour": the terminal's default colours, or white (7)
    // on black (0), which is how curses draws pair 0 unless the program asked for defaults.
    bool isPair(int pair) const;
    // No bold, underline, reverse, italic or blink, and pair 0.
    bool isPlain() const;
    std::string describe() const;  // "'a' bold fg=3 bg=0"
};

// Foreground and background of one of the program's colour pairs 1 to 3.
std::pair<Color, Color> pairColors(int pair);

// How a program ended.
struct ExitStatus {
    bool exited = false;  // ended through exit(): code is valid
    int code = -1;
    bool signaled = false;  // ended by a signal: signal is valid
    int signal = 0;
    bool timedOut = false;  // still running when the wait gave up (it was then killed)
    std::string describe() const;
    // Success when the program ended through exit(code).
    ::testing::AssertionResult exitedWith(int code) const;
};

struct TerminalOptions {
    std::string program;            // path of the program; empty: the program under test
    std::string argv0;              // argument 0; empty: program
    std::vector<std::string> args;  // arguments after argument 0
    std::string dir;                // working directory and HOME of the program (required)
    int rows = 24;
    int cols = 80;
    // Extra environment, applied last (so "TERM" here overrides xterm-256color).
    std::vector<std::pair<std::string, std::string>> env;
    // When not empty, the program's standard error goes to this file (created or truncated)
    // instead of the terminal, so a test can tell the two streams apart.
    std::string stderrFile;
    // Run in the child right before the program is started, after the harness has reset the
    // signal state: to hand the program the state that some parent would leave it.
    std::function<void()> inChild;
};

class Terminal {
  public:
    // Starts the program. The environment is the test's own minus TERM, LANG, LC_*, HOME,
    // COLUMNS and LINES, then TERM=xterm-256color, LANG=C.UTF-8, HOME=dir, then options.env.
    explicit Terminal(TerminalOptions options);
    ~Terminal();  // kills what is left of the program's session and reaps the program
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    pid_t pid() const { return pid_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

    // ---- input
    void send(const std::string &bytes);
    void press(Key key);
    void press(std::initializer_list<Key> keys);
    // Gives the terminal a new size, as a window manager does: the kernel tells the program
    // with SIGWINCH, and the emulated screen takes the new size too.
    void resize(int rows, int cols);
    // Closes the terminal's side of the pseudo-terminal, as closing a terminal window does:
    // the program gets a hang-up. Nothing can be sent or read afterwards.
    void hangUp();

    // ---- screen (as of the last pump; every wait pumps)
    // The text of a row in UTF-8, trailing blanks trimmed. A double-width character appears
    // once. Empty cells count as blanks.
    std::string row(int r) const;
    // The text of columns [col, col + width) of row r, untrimmed; a double-width character
    // counts as two columns (and appears once).
    std::string text(int r, int col, int width) const;
    Cell cell(int r, int col) const;
    // The whole screen, one line per row, with row numbers: for failure messages.
    std::string dump() const;
    // Position of the terminal's cursor.
    int cursorRow() const { return cursorRow_; }
    int cursorCol() const { return cursorCol_; }
    // Every byte the program wrote to the terminal since it started.
    const std::string &output() const { return output_; }
    // Whether the alternate screen is in use (curses switches to it at start and back at its
    // end) and whether the cursor is visible.
    bool altScreen() const { return altScreen_; }
    bool cursorVisible() const { return cursorVisible_; }
    // Puts bytes on the emulated screen as if the program had printed them, as another process
    // writing to the same terminal would: to check that a redraw repaints everything.
    void scribble(const std::string &bytes);

    // ---- waits (each pumps output while it polls; on timeout the result carries a dump)
    // Reads what is available now, waiting at most `wait` for the first bytes.
    void pump(milliseconds wait = milliseconds(0));
    ::testing::AssertionResult waitForText(int r, const std::string &substring,
                                           milliseconds timeout = kDefaultTimeout);
    // Any row holding substring.
    ::testing::AssertionResult waitForTextAnywhere(const std::string &substring,
                                                   milliseconds timeout = kDefaultTimeout);
    ::testing::AssertionResult waitForScreen(const std::function<bool(const Terminal &)> &pred,
                                             const std::string &what,
                                             milliseconds timeout = kDefaultTimeout);
    // Waits for any condition (a file, a process state), pumping the terminal meanwhile.
    ::testing::AssertionResult waitFor(const std::function<bool()> &pred, const std::string &what,
                                       milliseconds timeout = kDefaultTimeout);
    // Waits for the program to end, then drains the rest of its output. On timeout the program
    // is killed and the status says timedOut.
    ExitStatus waitExit(milliseconds timeout = kDefaultTimeout);
    bool running();  // false once the program has ended (and been reaped)

    // ---- processes of the program, as playerProcesses lists them
    // Those that are defunct (zombies): ended, their end not collected.
    std::vector<pid_t> zombieChildren() const;
    // Those that are alive (not zombies).
    std::vector<pid_t> liveChildren() const;

  private:
    void feed(const char *data, size_t len);
    bool readAvailable(int waitMs);
    void reap(bool block);
    void killSession();

    TerminalOptions options_;
    int rows_, cols_;
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    bool eof_ = false;
    int status_ = 0;
    VTerm *vt_ = nullptr;
    VTermScreen *screen_ = nullptr;
    int cursorRow_ = 0, cursorCol_ = 0;
    bool altScreen_ = false;
    bool cursorVisible_ = true;
    std::string output_;
};

// Processes (pid, state letter) whose parent is ppid, read from /proc.
std::vector<std::pair<pid_t, char>> childProcesses(pid_t ppid);

// The command name of the process the program starts for each player, which runs the player
// as its child and holds what the player leaves behind.
constexpr const char *kWatcherName = "zinto-watcher";

// The program's players and what they left, as (pid, state letter): the children of each
// watcher of the program that runs, and the program's other children; a watcher that has
// ended (its end not collected) or holds no process stands for itself.
std::vector<std::pair<pid_t, char>> playerProcesses(pid_t program);

}  // namespace e2e
