// zinto-mklist: scans folders for music files and writes Zinto's music list to standard output,
// one "NAME#SECONDS" line per file, sorted by name, with the lengths of Ogg Vorbis and MPEG audio
// files read from the files themselves.
//
// The scan reads each folder once with readdir, relative to the descriptor of its parent, and
// decides by the entry's type and the name's extension alone; only music files are opened, and
// lstat is called only where the file system leaves the type of an entry unknown.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <mpg123.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "zinto.h"

namespace {

const char *const PROGRAM = "zinto-mklist";
const char *const VERSION_LINE = "zinto-mklist 1.0 (Zinto music list maker)\n";

// Zinto reads a list line into 1024 bytes: 1022 characters, the line feed and a NUL.
constexpr size_t MAX_LINE = 1022;

enum class Kind { None, Vorbis, Mpeg, Other };

// Extensions without the dot, lower case; matched without regard to case.
const char *const VORBIS_EXTENSIONS[] = {"ogg", "oga"};
const char *const MPEG_EXTENSIONS[] = {"mp3", "mp2", "mp1"};
const char *const OTHER_EXTENSIONS[] = {
    "669", "aac", "ac3", "aif", "aifc", "aiff", "alac", "amr", "ape", "au",   "caf", "dsf",  "flac",
    "it",  "kar", "m4a", "m4b", "med",  "mid",  "midi", "mka", "mod", "mpc",  "mtm", "opus", "ra",
    "s3m", "snd", "spx", "stm", "tta",  "umx",  "voc",  "w64", "wav", "weba", "wma", "wv",   "xm"};

const char USAGE[] =
    "Usage: zinto-mklist [OPTION]... [FOLDER]...\n"
    "Writes Zinto's music list for the music files in each FOLDER (default: the\n"
    "current folder) and in every folder below it to standard output: one line\n"
    "NAME#SECONDS per file, sorted by name in byte order. Zinto reads the list from\n"
    "the file 'list' in the folder where it runs:  zinto-mklist Music > list\n"
    "\n"
    "Names are relative to the current folder for files below it, and absolute for\n"
    "files elsewhere. A music file named on the command line is listed too.\n"
    "\n"
    "Music files, by extension in upper or lower case:\n"
    "  length read from the file:  .ogg .oga (Ogg Vorbis), .mp3 .mp2 .mp1 (MPEG)\n"
    "  length 0 (none recorded):   .669 .aac .ac3 .aif .aifc .aiff .alac .amr .ape\n"
    "                              .au .caf .dsf .flac .it .kar .m4a .m4b .med .mid\n"
    "                              .midi .mka .mod .mpc .mtm .opus .ra .s3m .snd\n"
    "                              .spx .stm .tta .umx .voc .w64 .wav .weba .wma .wv\n"
    "                              .xm\n"
    "Other files are ignored. An Ogg or MPEG file whose length cannot be read\n"
    "(damaged, empty, another codec) is listed with length 0, without a message.\n"
    "\n"
    "Symbolic links to files are listed, their length read through the link.\n"
    "Symbolic links to folders are not followed (a FOLDER named on the command line\n"
    "may be one), so a link loop cannot trap the scan; a folder that is one of its\n"
    "own ancestors (a bind mount) is skipped with a message.\n"
    "\n"
    "Skipped with a message on standard error: files and folders that cannot be\n"
    "read, and files whose name the list cannot hold (a '#' or a line feed in it,\n"
    "or a list line longer than 1022 bytes). While standard error is a terminal, a\n"
    "progress line shows the files found, the music files read and the folder\n"
    "being read.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the list was written (skipped files do not change it),\n"
    "1 when writing it failed, 2 for bad usage.\n";

bool extensionIn(const char *ext, const char *const *table, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (strcmp(ext, table[i]) == 0) return true;
    }
    return false;
}

// What a file is, by its name: the text after the last dot, when the name has a stem before it.
Kind musicKind(const char *name) {
    const char *dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) return Kind::None;
    char ext[8];
    size_t n = 0;
    for (const char *p = dot + 1; *p != '\0'; p++) {
        if (n + 1 >= sizeof ext) return Kind::None;
        char c = *p;
        ext[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (n == 0) return Kind::None;
    ext[n] = '\0';
    if (extensionIn(ext, VORBIS_EXTENSIONS, std::size(VORBIS_EXTENSIONS))) return Kind::Vorbis;
    if (extensionIn(ext, MPEG_EXTENSIONS, std::size(MPEG_EXTENSIONS))) return Kind::Mpeg;
    if (extensionIn(ext, OTHER_EXTENSIONS, std::size(OTHER_EXTENSIONS))) return Kind::Other;
    return Kind::None;
}

// A listed name as messages show it: "." for the current folder, no trailing slash, and a line
// feed written as \n so that every message stays one line.
std::string shownPath(const std::string &path) {
    std::string out;
    size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') end--;
    for (size_t i = 0; i < end; i++) {
        if (path[i] == '\n') {
            out += "\\n";
        } else {
            out += path[i];
        }
    }
    return out.empty() ? "." : out;
}

// The progress line on standard error, drawn only when it is a terminal.
struct Progress {
    bool enabled = false;
    bool drawn = false;                   // a progress line is on the screen now
    long found = 0;                       // entries seen that are not folders
    long read = 0;                        // music files opened
    const std::string *folder = nullptr;  // the folder being read, as listed; null at the end
    timespec last{};                      // when the line was drawn last
};

int terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void drawProgress(Progress &p) {
    char counts[64];
    snprintf(counts, sizeof counts, "files found: %ld, read: %ld%s", p.found, p.read,
             p.folder != nullptr ? "  " : "");
    // One column is kept free: writing the last one would wrap the line on some terminals.
    int room = terminalColumns() - 1;
    std::string line = "\r";
    line += screenText(counts, room);
    int left = room - static_cast<int>(strlen(counts));
    if (left > 0 && p.folder != nullptr) line += screenText(shownPath(*p.folder).c_str(), left);
    line += "\033[K";
    fputs(line.c_str(), stderr);
    p.drawn = true;
}

// Redraws the progress line when 100 ms have passed since the last time, or when forced.
void tickProgress(Progress &p, bool force = false) {
    if (!p.enabled) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - p.last.tv_sec) * 1000 + (now.tv_nsec - p.last.tv_nsec) / 1000000;
    if (!force && p.drawn && elapsedMs < 100) return;
    p.last = now;
    drawProgress(p);
}

// One line on standard error; the progress line is erased first and drawn again later.
void warn(Progress &p, const std::string &text) {
    if (p.drawn) {
        fputs("\r\033[K", stderr);
        p.drawn = false;
    }
    fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
}

void warnUnreadable(Progress &p, const std::string &path, int error) {
    warn(p, "cannot read " + shownPath(path) + ": " + strerror(error));
}

// Seconds of the Ogg Vorbis stream in fd (closed here), truncated; 0 when it cannot be read.
int vorbisLength(int fd) {
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    OggVorbis_File vf;
    if (ov_open(f, &vf, nullptr, 0) != 0) {
        fclose(f);  // ov_open leaves the stream to the caller when it fails
        return 0;
    }
    double seconds = ov_time_total(&vf, -1);
    ov_clear(&vf);  // closes f
    return seconds > 0 && seconds < INT_MAX ? static_cast<int>(seconds) : 0;
}

// Seconds of the MPEG audio stream in fd (closed here), truncated; 0 when it cannot be read.
// The whole file is scanned so that files of variable bit rate without a frame index are
// measured right.
int mpegLength(mpg123_handle *mh, int fd) {
    int seconds = 0;
    if (mh != nullptr && mpg123_open_fd(mh, fd) == MPG123_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        if (mpg123_scan(mh) == MPG123_OK &&
            mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK && rate > 0) {
            off_t samples = mpg123_length(mh);
            if (samples > 0 && samples / rate < INT_MAX) seconds = static_cast<int>(samples / rate);
        }
        mpg123_close(mh);
    }
    close(fd);
    return seconds;
}

struct Found {
    size_t name;  // offset of the NUL-terminated name in Scan::names
    int32_t length;
};

struct Scan {
    std::string names;         // every listed name, each ending in a NUL
    std::vector<Found> found;  // the listed files, in the order of the scan
    std::string path;          // the folder being read, as listed: "" or ending in '/'
    std::vector<std::pair<dev_t, ino_t>> ancestors;  // the folders being read, outermost first
    mpg123_handle *mpeg = nullptr;
    Progress progress;
};

// The reason why the list cannot hold name, or null when it can.
const char *unlistable(const std::string &name) {
    if (name.find('#') != std::string::npos) return "a name in the list cannot hold '#'";
    if (name.find('\n') != std::string::npos) return "a name in the list cannot hold a line feed";
    return nullptr;
}

// Lists the music file that openName names relative to dirfd, under the name listed.
void listMusic(Scan &scan, int dirfd, const char *openName, const std::string &listed, Kind kind) {
    if (const char *why = unlistable(listed)) {
        warn(scan.progress, "skipping " + shownPath(listed) + ": " + why);
        return;
    }
    int fd = openat(dirfd, openName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        warnUnreadable(scan.progress, listed, errno);
        return;
    }
    scan.progress.read++;
    int length = 0;
    if (kind == Kind::Vorbis) {
        length = vorbisLength(fd);
    } else if (kind == Kind::Mpeg) {
        length = mpegLength(scan.mpeg, fd);
    } else {
        close(fd);  // opened only to know that a player could read it
    }
    if (listed.size() + 1 + std::to_string(length).size() > MAX_LINE) {
        warn(scan.progress, "skipping " + shownPath(listed) + ": longer than a line of the list (" +
                                std::to_string(MAX_LINE) + " bytes)");
        return;
    }
    scan.found.push_back({scan.names.size(), length});
    scan.names += listed;
    scan.names += '\0';
    tickProgress(scan.progress);
}

void scanFolder(Scan &scan, int fd);

// Reads the folder name of dirfd, whose listed path is scan.path + name.
void scanSubfolder(Scan &scan, int dirfd, const char *name) {
    size_t mark = scan.path.size();
    scan.path += name;
    scan.path += '/';
    // From this length on no name below the folder fits a list line: it is not read, which also
    // bounds the number of folders open at once.
    if (scan.path.size() + 3 > MAX_LINE) {
        warn(scan.progress,
             "skipping " + shownPath(scan.path) + ": the names below it are too long for the list");
    } else {
        int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            warnUnreadable(scan.progress, scan.path, errno);
        } else {
            scanFolder(scan, fd);
        }
    }
    scan.path.resize(mark);
}

// Reads the open folder fd (closed here), whose listed path is scan.path, and all below it.
void scanFolder(Scan &scan, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        warnUnreadable(scan.progress, scan.path, errno);
        close(fd);
        return;
    }
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(scan.ancestors.begin(), scan.ancestors.end(), id) != scan.ancestors.end()) {
        warn(scan.progress, "skipping " + shownPath(scan.path) +
                                ": it is one of the folders that hold it (a loop)");
        close(fd);
        return;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        warnUnreadable(scan.progress, scan.path, errno);
        close(fd);
        return;
    }
    scan.ancestors.push_back(id);
    tickProgress(scan.progress);
    for (;;) {
        errno = 0;
        dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) warnUnreadable(scan.progress, scan.path, errno);
            break;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                warnUnreadable(scan.progress, scan.path + name, errno);
                continue;
            }
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            scanSubfolder(scan, dirfd(dir), name);
            continue;
        }
        scan.progress.found++;
        if (type != DT_REG && type != DT_LNK) continue;
        Kind kind = musicKind(name);
        if (kind == Kind::None) continue;
        if (type == DT_LNK) {
            // Only links to files count; a link to a folder is never followed.
            if (fstatat(dirfd(dir), name, &st, 0) != 0) {
                warnUnreadable(scan.progress, scan.path + name, errno);
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
        }
        listMusic(scan, dirfd(dir), name, scan.path + name, kind);
    }
    scan.ancestors.pop_back();
    closedir(dir);
}

// Splits path into its components, leaving out empty ones and ".".
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// The name under which arg is listed: relative to the current folder when arg lies in it (""
// for the current folder itself), absolute otherwise, without "." components or doubled
// slashes. A path with ".." is resolved first, since ".." after a link leaves the link's target.
// here holds the current folder's own absolute paths.
std::string listedName(const char *arg, const std::vector<std::vector<std::string>> &here) {
    std::string path = arg;
    std::vector<std::string> parts = components(path);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        if (char *real = realpath(arg, nullptr)) {
            path = real;
            free(real);
            parts = components(path);
        }
    }
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute) {
        for (const std::vector<std::string> &h : here) {
            if (h.size() <= parts.size() && std::equal(h.begin(), h.end(), parts.begin())) {
                parts.erase(parts.begin(), parts.begin() + static_cast<long>(h.size()));
                absolute = false;
                break;
            }
        }
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// The absolute paths of the current folder: the one getcwd gives, and $PWD when it names the
// same folder through links, so that a path typed through those links counts as below it.
std::vector<std::vector<std::string>> currentFolderPaths() {
    std::vector<std::vector<std::string>> here;
    if (char *cwd = getcwd(nullptr, 0)) {
        here.push_back(components(cwd));
        free(cwd);
    }
    const char *pwd = getenv("PWD");
    struct stat a, b;
    if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        std::vector<std::string> parts = components(pwd);
        if (std::find(parts.begin(), parts.end(), "..") == parts.end()) here.push_back(parts);
    }
    return here;
}

// Scans one command-line argument: a folder and all below it, or a single music file.
void scanArgument(Scan &scan, const char *arg, const std::vector<std::vector<std::string>> &here) {
    std::string listed = listedName(arg, here);
    int fd = open(arg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        scan.path = listed.empty() || listed == "/" ? listed : listed + "/";
        scanFolder(scan, fd);
        return;
    }
    int error = errno;
    struct stat st;
    if (error == ENOTDIR && stat(arg, &st) == 0 && S_ISREG(st.st_mode)) {
        const char *slash = strrchr(arg, '/');
        Kind kind = musicKind(slash ? slash + 1 : arg);
        if (kind != Kind::None) {
            scan.progress.found++;
            listMusic(scan, AT_FDCWD, arg, listed, kind);
            return;
        }
        warn(scan.progress, "skipping " + shownPath(arg) + ": not a folder or a music file");
        return;
    }
    warnUnreadable(scan.progress, arg, error);
}

mpg123_handle *newMpegReader() {
    mpg123_init();  // needed by library versions before 1.27, harmless after
    int error = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &error);
    if (mh == nullptr) {
        fprintf(stderr, "%s: cannot start the MPEG reader: %s; MP3 files get length 0\n", PROGRAM,
                mpg123_plain_strerror(error));
        return nullptr;
    }
    // The library's own messages would go to standard error, between the program's.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    return mh;
}

// Writes text to standard output for --help and --version; the exit status.
int printText(const char *text) {
    if (fputs(text, stdout) == EOF || fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write: %s\n", PROGRAM, strerror(errno));
        return 1;
    }
    return 0;
}

// Writes the list of the files found to standard output, sorted and without repeats (folders
// named twice). The exit status.
int writeList(Scan &scan) {
    const char *names = scan.names.data();
    std::sort(scan.found.begin(), scan.found.end(), [names](const Found &a, const Found &b) {
        return strcmp(names + a.name, names + b.name) < 0;
    });
    auto end =
        std::unique(scan.found.begin(), scan.found.end(), [names](const Found &a, const Found &b) {
            return strcmp(names + a.name, names + b.name) == 0;
        });
    scan.found.erase(end, scan.found.end());
    std::vector<Tune> table(scan.found.size(), Tune{});
    for (size_t i = 0; i < scan.found.size(); i++) {
        table[i].name = const_cast<char *>(names + scan.found[i].name);
        table[i].length = scan.found[i].length;
    }
    if (!writeTuneTable(STDOUT_FILENO, table.data(), static_cast<int>(table.size()), nullptr) ||
        close(STDOUT_FILENO) != 0) {
        fprintf(stderr, "%s: cannot write the list: %s\n", PROGRAM, strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setlocale(LC_CTYPE, "");  // the progress line cuts folder names by screen columns
    static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {nullptr, 0, nullptr, 0}};
    int option;
    while ((option = getopt_long(argc, argv, "hV", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'h':
                return printText(USAGE);
            case 'V':
                return printText(VERSION_LINE);
            default:
                fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
                return 2;
        }
    }

    // A standard descriptor left closed would be taken by the first folder opened.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) open("/dev/null", O_RDONLY);
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
            fprintf(stderr, "%s: cannot write the list: standard output is closed\n", PROGRAM);
        }
        return 1;
    }
    if (fcntl(STDERR_FILENO, F_GETFD) == -1) open("/dev/null", O_WRONLY);

    Scan scan;
    scan.progress.enabled = isatty(STDERR_FILENO) == 1;
    scan.progress.folder = &scan.path;
    scan.mpeg = newMpegReader();
    std::vector<std::vector<std::string>> here = currentFolderPaths();
    if (optind == argc) {
        scanArgument(scan, ".", here);
    } else {
        for (int i = optind; i < argc; i++) scanArgument(scan, argv[i], here);
    }
    if (scan.progress.enabled) {
        scan.progress.folder = nullptr;  // the last line shows the counts alone
        tickProgress(scan.progress, true);
        fputc('\n', stderr);
    }
    if (scan.mpeg != nullptr) mpg123_delete(scan.mpeg);
    return writeList(scan);
}
