// SPDX-License-Identifier: GPL-2.0-or-later
#include "terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs a program on a pseudo-terminal and keeps a model of its screen with libvterm, so that tests
// can type keys and check what a user would see. The constructor sets up the emulator, then forks
// the program with a controlled environment and window size. Output flows only while the test
// waits or pumps: the master side is read, the raw bytes are stored and the emulator updates the
// cells that the text and colour queries look at. Waits repeat such reads until a condition holds
// or time runs out. Process checks read /proc, where players are found through their parent and
// session ids. The destructor kills whatever is left in the session before it collects the
// program.
extern char **environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll of a wait may block: short, so conditions that do not depend on terminal
// output (a file, a process) are seen promptly.
constexpr int kSliceMs = 10;
// How long a read waits for the rest of a refresh that the terminal hands over in pieces.
constexpr int kSettleMs = 2;

// Encodes one code point by its size, with six payload bits in each continuation byte. U+6771, for
// example, takes the three-byte branch: 0x6771 >> 12 gives E6, the middle six bits give 9D and the
// last six give B1.
void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A string shorter than the prefix compares unequal, so it gives false without a length check.
bool startsWith(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Variables of the test's own environment that would make the program's terminal or locale
// depend on where the tests run.
bool droppedFromEnvironment(const std::string &entry) {
    // Names that end in "=" match one variable exactly: "TERM=" drops TERM but keeps TERMINFO.
    // "LC_" and "FAKEPLAYER_" have no "=" and drop whole families.
    static const char *const names[] = {
        "TERM=", "LANG=", "LANGUAGE=", "HOME=", "XDG_CONFIG_HOME=", "COLUMNS=", "LINES=", "LC_",
        "FAKEPLAYER_"};
    for (const char *n : names)
        if (startsWith(entry, n)) return true;
    return false;
}

// Rounds up, so that 0.4 ms left still counts as 1 and the result is 0 only once the deadline has
// come. waitFor takes 0 as the sign to give up.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The user pointer is the address of the Terminal's master_, not its value, because the callback
// is registered before forkpty fills the descriptor in.
void vtermOutput(const char *bytes, size_t len, void *user) {
    // Answers of the emulator (to status queries) go back to the program.
    int fd = *static_cast<int *>(user);
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The master is non-blocking, so a full buffer shows as EAGAIN. Wait a slice for room
            // and try the same bytes again.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, kSliceMs);
                continue;
            }
            return;
        }
        bytes += n;
        len -= static_cast<size_t>(n);
    }
}

// One process as read from /proc. The session id matters as much as the parent: a player whose
// parent has died gets a new parent but stays in its session.
struct ProcStat {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t session;
    std::string name;  // the command name, as in /proc/<pid>/comm
};

// Every process of the system as /proc/<pid>/stat describes it.
std::vector<ProcStat> allProcesses() {
    std::vector<ProcStat> result;
    DIR *d = opendir("/proc");
    if (!d) return result;
    while (dirent *e = readdir(d)) {
        // Only the entries named by a number are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the directory read and the open; it is then left out.
        if (!std::getline(f, line)) continue;
        // "pid (comm) state ppid pgrp session ...": comm may hold blanks and parentheses.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // The fixed fields are parsed only after the last ')'. From "42 (a) b) S 7 42 42" come the
        // name "a) b", state S, parent 7 and session 42; splitting at blanks from the start would
        // take "b)" for the state.
        std::istringstream rest(line.substr(close + 1));
        ProcStat p{};
        size_t open = line.find('(');
        if (open != std::string::npos && open < close) p.name = line.substr(open + 1, close - open - 1);
        pid_t pgrp = 0;
        if (rest >> p.state >> p.ppid >> pgrp >> p.session) {
            p.pid = static_cast<pid_t>(atoi(e->d_name));
            result.push_back(p);
        }
    }
    closedir(d);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys, colours, cells
// ---------------------------------------------------------------------------------------------

std::string keyBytes(Key key) {
    // Arrows, Home, End and F1 use the ESC O form that xterm sends in application mode, which is
    // what curses expects under TERM=xterm-256color once the keypad is on. Escape is the lone byte
    // that also begins those sequences, so the program can tell it apart only by what follows.
    switch (key) {
        case Key::Up:
            return "\033OA";
        case Key::Down:
            return "\033OB";
        case Key::Right:
            return "\033OC";
        case Key::Left:
            return "\033OD";
        case Key::Home:
            return "\033OH";
        case Key::End:
            return "\033OF";
        case Key::PageUp:
            return "\033[5~";
        case Key::PageDown:
            return "\033[6~";
        case Key::Insert:
            return "\033[2~";
        case Key::Delete:
            return "\033[3~";
        case Key::F1:
            return "\033OP";
        case Key::F5:
            return "\033[15~";
        case Key::Escape:
            return "\033";
        case Key::Enter:
            return "\r";
        case Key::Backspace:
            return "\177";
        case Key::CtrlL:
            return "\014";
    }
    // Reached only for a value outside the enumeration; send does nothing with an empty string.
    return "";
}

const char *keyName(Key key) {
    switch (key) {
        case Key::Up:
            return "Up";
        case Key::Down:
            return "Down";
        case Key::Right:
            return "Right";
        case Key::Left:
            return "Left";
        case Key::Home:
            return "Home";
        case Key::End:
            return "End";
        case Key::PageUp:
            return "PageUp";
        case Key::PageDown:
            return "PageDown";
        case Key::Insert:
            return "Insert";
        case Key::Delete:
            return "Delete";
        case Key::F1:
            return "F1";
        case Key::F5:
            return "F5";
        case Key::Escape:
            return "Escape";
        case Key::Enter:
            return "Enter";
        case Key::Backspace:
            return "Backspace";
        case Key::CtrlL:
            return "Ctrl-L";
    }
    return "?";
}

std::string Color::describe() const {
    switch (kind) {
        case Default:
            return "default";
        case Indexed:
            return std::to_string(index);
        case Rgb:
            return "rgb";
    }
    return "?";
}

// The expected foreground and background of the colour pairs 1 to 3, as palette indexes. Another
// number adds a test failure and gives the default colours, so the caller can go on. Pair 0 must
// not come here: isPair handles it first.
std::pair<Color, Color> pairColors(int pair) {
    switch (pair) {
        case 1:
            return {Color::indexed(3), Color::indexed(0)};
        case 2:
            return {Color::indexed(2), Color::indexed(0)};
        case 3:
            return {Color::indexed(0), Color::indexed(7)};
        default:
            ADD_FAILURE() << "the program has no colour pair " << pair;
            return {Color::byDefault(), Color::byDefault()};
    }
}

bool Cell::isPair(int pair) const {
    // Pair 0 may show as the terminal's default colours or as explicit 7 on 0, and the two halves
    // may differ in form: foreground 7 on a default background matches too.
    if (pair == 0)
        return (fg == Color::byDefault() || fg == Color::indexed(7)) &&
               (bg == Color::byDefault() || bg == Color::indexed(0));
    auto colors = pairColors(pair);
    return fg == colors.first && bg == colors.second;
}

// Looks at attributes and colours only; the cell's text and width play no part.
bool Cell::isPlain() const {
    return !bold && !underline && !reverse && !italic && !blink && isPair(0);
}

std::string Cell::describe() const {
    std::string s = "'" + text + "'";
    if (width == 2) s += " wide";
    if (bold) s += " bold";
    if (underline) s += " underline";
    if (reverse) s += " reverse";
    if (italic) s += " italic";
    if (blink) s += " blink";
    s += " fg=" + fg.describe() + " bg=" + bg.describe();
    return s;
}

std::string ExitStatus::describe() const {
    // Tested first, since a status from a timed-out wait has neither exited nor signaled set.
    if (timedOut) return "still running when the wait timed out";
    if (exited) return "exit status " + std::to_string(code);
    if (signaled) return std::string("killed by signal ") + strsignal(signal);
    return "unknown";
}

::testing::AssertionResult ExitStatus::exitedWith(int expected) const {
    // The code counts only with exited set; otherwise a killed program, whose code was never
    // filled in, could pass for one that ended with that status.
    if (exited && code == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected exit status " << expected << ", got " << describe();
}

// Direct children only, defunct ones included with state 'Z', from a single pass over /proc.
std::vector<std::pair<pid_t, char>> childProcesses(pid_t ppid) {
    std::vector<std::pair<pid_t, char>> result;
    for (const ProcStat &p : allProcesses())
        if (p.ppid == ppid) result.emplace_back(p.pid, p.state);
    return result;
}

// Looks through the watcher process that may stand between the program and a player. If program 10
// has watcher 11 and that has child 12, the result holds 12 and not 11. Other children are listed
// as they are.
std::vector<std::pair<pid_t, char>> playerProcesses(pid_t program) {
    std::vector<std::pair<pid_t, char>> result;
    // One snapshot serves both loops, so that a watcher and its children are matched within the
    // same list.
    const std::vector<ProcStat> all = allProcesses();
    for (const ProcStat &child : all) {
        if (child.ppid != program) continue;
        size_t before = result.size();
        // A defunct watcher has no children any more, as they get a new parent when it ends, so it
        // is reported itself.
        if (child.name == kWatcherName && child.state != 'Z') {
            for (const ProcStat &below : all)
                if (below.ppid == child.pid) result.emplace_back(below.pid, below.state);
        }
        // Nothing was added for this child: it is no watcher, is defunct, or is a watcher with no
        // child at the moment. It is then listed itself, so that no direct child goes missing from
        // the checks.
        if (result.size() == before) result.emplace_back(child.pid, child.state);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Terminal
// ---------------------------------------------------------------------------------------------

Terminal::Terminal(TerminalOptions options)
    : options_(std::move(options)), rows_(options_.rows), cols_(options_.cols) {
    // The order matters: argv0 falls back to the program, which must have its own default by then.
    if (options_.program.empty()) options_.program = ZINTO_BINARY;
    if (options_.argv0.empty()) options_.argv0 = options_.program;

    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Like a real xterm: curses switches to the alternate screen and back at its end, so what
    // the program prints after leaving curses lands on the normal screen.
    vterm_screen_enable_altscreen(screen_, 1);
    // libvterm keeps the pointer to this table, so it has to outlive the constructor. All
    // terminals can share it because each registers its own object as the user pointer; for the
    // same reason a Terminal must stay at its address.
    static VTermScreenCallbacks callbacks{};
    callbacks.movecursor = [](VTermPos pos, VTermPos, int, void *user) {
        auto *self = static_cast<Terminal *>(user);
        self->cursorRow_ = pos.row;
        self->cursorCol_ = pos.col;
        return 1;
    };
    callbacks.settermprop = [](VTermProp prop, VTermValue *val, void *user) {
        auto *self = static_cast<Terminal *>(user);
        if (prop == VTERM_PROP_ALTSCREEN) self->altScreen_ = val->boolean;
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = val->boolean;
        return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(vt_, vtermOutput, &master_);

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argvStore{options_.argv0};
    argvStore.insert(argvStore.end(), options_.args.begin(), options_.args.end());
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e)
        if (!droppedFromEnvironment(*e)) envStore.emplace_back(*e);
    envStore.emplace_back("TERM=xterm-256color");
    envStore.emplace_back("LANG=C.UTF-8");
    envStore.emplace_back("HOME=" + options_.dir);
    // The caller's variables come last and win. Earlier entries of the same name are erased first,
    // so the child never sees two values, and a case may replace even the TERM set above or bring
    // back a dropped variable.
    for (const auto &kv : options_.env) {
        std::string prefix = kv.first + "=";
        for (auto it = envStore.begin(); it != envStore.end();)
            it = startsWith(*it, prefix.c_str()) ? envStore.erase(it) : it + 1;
        envStore.push_back(prefix + kv.second);
    }
    // These arrays point into the strings of the two stores, so they are built only after the last
    // insertion: a vector that grows would move the strings and leave the pointers dangling.
    std::vector<char *> argv, envp;
    for (auto &s : argvStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);

    int errFd = -1;
    if (!options_.stderrFile.empty()) {
        // Opened in the parent, so a relative path counts from the test's directory and not from
        // the one the child enters.
        errFd = open(options_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (errFd < 0) ADD_FAILURE() << "cannot create " << options_.stderrFile;
    }

    // Handing the size to forkpty sets it before the child runs, so the program's first look at
    // the window is already right.
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(cols_);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) {
        ADD_FAILURE() << "forkpty failed: " << strerror(errno);
        if (errFd >= 0) close(errFd);
        // With both flags set, later calls neither wait for a process nor read from a terminal
        // that does not exist.
        reaped_ = eof_ = true;
        return;
    }
    if (pid_ == 0) {
        // The child: default signal handling and an empty mask, whatever the test runner set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exec resets caught signals by itself but lets ignored ones stay ignored, hence the
        // explicit default for each. The calls for SIGKILL and SIGSTOP fail without effect.
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        if (chdir(options_.dir.c_str()) != 0) {
            dprintf(2, "harness: cannot enter %s: %s\n", options_.dir.c_str(), strerror(errno));
            // _exit leaves out the exit handlers and the flushing of stdio buffers, which are
            // copies of the test runner's. 126 and 127 follow the shell's convention for a command
            // that cannot be run and one that is not found.
            _exit(126);
        }
        // The copy on descriptor 2 does not inherit close-on-exec, so it survives execve while
        // errFd itself is closed. A failed chdir is reported before this and shows on the
        // terminal; a failed execve goes to the file.
        if (errFd >= 0) dup2(errFd, 2);
        if (options_.inChild) options_.inChild();
        execve(options_.program.c_str(), argv.data(), envp.data());
        dprintf(2, "harness: cannot run %s: %s\n", options_.program.c_str(), strerror(errno));
        _exit(127);
    }
    if (errFd >= 0) close(errFd);
    // Keeps the master out of programs the test starts later; a copy held there would stop hangUp
    // from really closing the terminal.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // readAvailable reads until EAGAIN and send counts on it to notice a full buffer; on a
    // blocking descriptor both could hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

// The kill comes before the blocking reap, which would otherwise wait for as long as the program
// chose to run.
Terminal::~Terminal() {
    killSession();
    if (!reaped_ && pid_ > 0) reap(true);
    if (master_ >= 0) close(master_);
    if (vt_) vterm_free(vt_);
}

void Terminal::killSession() {
    // Guards against a failed fork too: kill with a pid of -1 would signal every process the user
    // may signal.
    if (pid_ <= 0) return;
    // The program is the leader of the session that forkpty made; its players run in it too.
    // A program that has ended may have left players behind: they go as well.
    for (const ProcStat &p : allProcesses())
        if (p.session == pid_ && p.state != 'Z') kill(p.pid, SIGKILL);
    // Reaches the program even when the scan of /proc found nothing. Once it is reaped, its pid
    // may belong to another process, so it is left alone.
    if (!reaped_) kill(pid_, SIGKILL);
}

// Collects the program at most once and stores the raw wait status for waitExit. Without block, a
// program that still runs makes waitpid return 0 and nothing changes.
void Terminal::reap(bool block) {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
    } else if (r < 0) {
        reaped_ = true;  // not our child any more: nothing to wait for
    }
}

// Not a mere query: it collects the exit status if the program has ended, so the program does not
// stay defunct.
bool Terminal::running() {
    reap(false);
    return !reaped_;
}

// Keeps the raw bytes next to the emulated screen, since text that was printed and then
// overwritten can be found only in output_.
void Terminal::feed(const char *data, size_t len) {
    output_.append(data, len);
    vterm_input_write(vt_, data, len);
}

// Changes the screen as though the program had printed the bytes, but leaves output_ alone. The
// program does not know of it, so the marks stay until it repaints those cells.
void Terminal::scribble(const std::string &bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
}

// Waits up to waitMs for output, then takes in all there is; returns whether anything arrived.
// Both the wait loops and send rely on it to keep the program from blocking on a full terminal.
bool Terminal::readAvailable(int waitMs) {
    if (eof_) {
        // Nothing can arrive any more, but the time is still spent: a wait for a file or a process
        // would otherwise spin without pause until its deadline.
        if (waitMs > 0) poll(nullptr, 0, waitMs);
        return false;
    }
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, waitMs);
    if (r <= 0) return false;
    bool got = false;
    char buf[65536];
    // One refresh of the program is one write, but the terminal may hand it over in pieces:
    // after the output runs dry, wait a moment for the rest, so that the screen is never read
    // half way through a refresh (a short bound keeps a program that never stops printing
    // from holding the test).
    auto settleBy = Clock::now() + milliseconds(kSettleMs * 10);
    for (;;) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            feed(buf, static_cast<size_t>(n));
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd more{master_, POLLIN, 0};
            // Each dry spell gets up to 2 ms for more output, and no new one is granted later than
            // 20 ms after the first data came.
            if (Clock::now() < settleBy && poll(&more, 1, kSettleMs) > 0) continue;
            break;
        }
        eof_ = true;  // EIO: every holder of the terminal's other side has closed it
        break;
    }
    return got;
}

void Terminal::pump(milliseconds wait) { readAvailable(static_cast<int>(wait.count())); }

// The time limit is set once at entry and looked at only when the terminal takes no more bytes.
// Partial writes move the pointer on, so no byte is sent twice.
void Terminal::send(const std::string &bytes) {
    const char *p = bytes.data();
    size_t left = bytes.size();
    auto deadline = Clock::now() + kDefaultTimeout;
    while (left > 0) {
        ssize_t n = write(master_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
            // The program is not reading; keep its output flowing so it cannot block on us.
            readAvailable(kSliceMs);
            continue;
        }
        ADD_FAILURE() << "cannot send " << left << " bytes to the terminal: " << strerror(errno);
        return;
    }
}

void Terminal::press(Key key) { send(keyBytes(key)); }

// The kernel tells the foreground process group of a changed size with SIGWINCH. The model is
// resized only after the ioctl worked, so a failure leaves rows_, cols_ and the emulator in step
// with the real terminal.
void Terminal::resize(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (master_ < 0 || ioctl(master_, TIOCSWINSZ, &ws) != 0) {
        ADD_FAILURE() << "cannot resize the terminal: " << strerror(errno);
        return;
    }
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
}

// Closing the master is what a closed terminal window looks like to the program: its session gets
// SIGHUP. The -1 keeps the destructor from closing the descriptor again, and eof_ turns later
// reads into plain waits.
void Terminal::hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    eof_ = true;
}

void Terminal::press(std::initializer_list<Key> keys) {
    for (Key k : keys) press(k);
}

Cell Terminal::cell(int r, int col) const {
    Cell c;
    // A position off the screen is a test failure, not a crash: the caller gets a default cell and
    // goes on.
    if (r < 0 || r >= rows_ || col < 0 || col >= cols_) {
        ADD_FAILURE() << "cell (" << r << ", " << col << ") lies outside the screen";
        return c;
    }
    VTermScreenCell vc;
    VTermPos pos{r, col};
    vterm_screen_get_cell(screen_, pos, &vc);
    // A cell that was never written or has been erased holds no character and counts as a blank.
    // The right half of a wide character keeps an empty text instead, so joining cells gives each
    // wide character once.
    if (vc.chars[0] == 0) {
        c.text = " ";
    } else if (vc.chars[0] != static_cast<uint32_t>(-1)) {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i]; ++i)
            appendUtf8(c.text, vc.chars[i]);
    }  // else: the right half of a double-width character
    c.width = vc.width;
    c.bold = vc.attrs.bold;
    c.underline = vc.attrs.underline != 0;
    c.reverse = vc.attrs.reverse;
    c.italic = vc.attrs.italic;
    c.blink = vc.attrs.blink;
    auto convert = [this](const VTermColor &v, bool isDefault) {
        // Must come first: a default colour also carries a concrete value, which could be taken
        // for a palette entry below.
        if (isDefault) return Color::byDefault();
        if (VTERM_COLOR_IS_INDEXED(&v)) return Color::indexed(v.indexed.idx);
        // A direct colour that equals one of the 16 basic palette entries counts as that entry,
        // so the checks hold however the emulator chose to store the colour.
        for (int i = 0; i < 16; ++i) {
            VTermColor entry;
            vterm_color_indexed(&entry, static_cast<uint8_t>(i));
            vterm_screen_convert_color_to_rgb(screen_, &entry);
            if (entry.rgb.red == v.rgb.red && entry.rgb.green == v.rgb.green &&
                entry.rgb.blue == v.rgb.blue)
                return Color::indexed(i);
        }
        return Color{Color::Rgb, -1};
    };
    c.fg = convert(vc.fg, VTERM_COLOR_IS_DEFAULT_FG(&vc.fg));
    c.bg = convert(vc.bg, VTERM_COLOR_IS_DEFAULT_BG(&vc.bg));
    return c;
}

// The width counts columns, not characters: four columns that hold two wide characters give a
// string of two. Columns past the right edge are left out.
std::string Terminal::text(int r, int col, int width) const {
    std::string s;
    for (int c = col; c < col + width && c < cols_; ++c) s += cell(r, c).text;
    return s;
}

std::string Terminal::row(int r) const {
    std::string s = text(r, 0, cols_);
    // Trailing blanks cannot be told from untouched cells, so they are cut. On a blank row
    // find_last_not_of gives npos, which plus 1 wraps to 0, and the whole string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string Terminal::dump() const {
    std::ostringstream out;
    out << "screen " << rows_ << "x" << cols_ << ", cursor at (" << cursorRow_ << ", " << cursorCol_
        << "):\n";
    for (int r = 0; r < rows_; ++r) {
        char num[16];
        snprintf(num, sizeof num, "%2d", r);
        out << num << "|" << row(r) << "\n";
    }
    return out.str();
}

::testing::AssertionResult Terminal::waitFor(const std::function<bool()> &pred,
                                             const std::string &what, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Takes in output that is already waiting, so the first check does not judge an outdated
    // screen.
    pump();
    for (;;) {
        // Checked before the time, so the condition is tried at least once even with a timeout of
        // 0, and once more after the last read.
        if (pred()) return ::testing::AssertionSuccess();
        int left = remainingMs(deadline);
        if (left == 0) break;
        readAvailable(left < kSliceMs ? left : kSliceMs);
    }
    return ::testing::AssertionFailure()
           << "timed out after " << timeout.count() << " ms waiting for " << what << "\n"
           << dump();
}

::testing::AssertionResult Terminal::waitForScreen(
    const std::function<bool(const Terminal &)> &pred, const std::string &what,
    milliseconds timeout) {
    return waitFor([&] { return pred(*this); }, what, timeout);
}

::testing::AssertionResult Terminal::waitForText(int r, const std::string &substring,
                                                 milliseconds timeout) {
    // The row must lie on the screen, since every check of one outside it adds failures through
    // cell.
    return waitFor([&] { return row(r).find(substring) != std::string::npos; },
                   "\"" + substring + "\" in row " + std::to_string(r), timeout);
}

::testing::AssertionResult Terminal::waitForTextAnywhere(const std::string &substring,
                                                         milliseconds timeout) {
    // Rows are searched one by one, so text that wraps from one row to the next is not found.
    return waitFor(
        [&] {
            for (int r = 0; r < rows_; ++r)
                if (row(r).find(substring) != std::string::npos) return true;
            return false;
        },
        "\"" + substring + "\" on the screen", timeout);
}

ExitStatus Terminal::waitExit(milliseconds timeout) {
    ExitStatus st;
    // waitFor goes on reading output meanwhile, so a program that prints a lot before it ends is
    // not held up by a full terminal.
    if (!waitFor([this] { return !running(); }, "the program to end", timeout)) {
        // Only timedOut is set on this path. The SIGKILL that follows is the harness's own and
        // must not be reported as the way the program ended.
        st.timedOut = true;
        ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms\n" << dump();
        killSession();
        reap(true);
        return st;
    }
    // The rest of the output: until every holder of the terminal has closed it, or, when a
    // process the program left behind still holds it, until it has been quiet for a while.
    auto deadline = Clock::now() + milliseconds(2000);
    while (!eof_ && Clock::now() < deadline)
        if (!readAvailable(100)) break;
    if (WIFEXITED(status_)) {
        st.exited = true;
        st.code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        st.signaled = true;
        st.signal = WTERMSIG(status_);
    }
    return st;
}

// Splits the same list as liveChildren by state. Players below a watcher count here too, although
// the program is not their direct parent.
std::vector<pid_t> Terminal::zombieChildren() const {
    std::vector<pid_t> result;
    for (const auto &p : playerProcesses(pid_))
        if (p.second == 'Z') result.push_back(p.first);
    return result;
}

// A running watcher that has no child at the moment counts as live, because playerProcesses then
// lists the watcher itself.
std::vector<pid_t> Terminal::liveChildren() const {
    std::vector<pid_t> result;
    for (const auto &p : playerProcesses(pid_))
        if (p.second != 'Z') result.push_back(p.first);
    return result;
}

}  // namespace e2e
