// The list on standard output, in a natural order of the names, and what is said after it: the
// music that the players of ./zinto.ini would not play, and a list without any music.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "mklist.h"
#include "zinto.h"

namespace mklist {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char foldCase(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Compares a and b with letters folded and runs of digits by value: below, equal or above 0.
// Each name is read as a sequence of digit runs and single other bytes, so this is a total
// preorder, which byte order then makes a total order.
int naturalCompare(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    while (*p != '\0' && *q != '\0') {
        if (isDigit(*p) && isDigit(*q)) {
            while (*p == '0') p++;
            while (*q == '0') q++;
            const unsigned char *pEnd = p, *qEnd = q;
            while (isDigit(*pEnd)) pEnd++;
            while (isDigit(*qEnd)) qEnd++;
            // Without leading zeros, the longer run is the larger number.
            if (pEnd - p != qEnd - q) return pEnd - p < qEnd - q ? -1 : 1;
            int digits = memcmp(p, q, static_cast<size_t>(pEnd - p));
            if (digits != 0) return digits;
            p = pEnd;
            q = qEnd;
            continue;
        }
        unsigned char x = foldCase(*p), y = foldCase(*q);
        if (x != y) return x < y ? -1 : 1;
        p++;
        q++;
    }
    return (*p != '\0') - (*q != '\0');
}

}  // namespace

bool naturalLess(const char *a, const char *b) {
    int order = naturalCompare(a, b);
    return order != 0 ? order < 0 : strcmp(a, b) < 0;
}

std::string lowerExtension(const std::string &name) {
    size_t start = name.rfind('/');
    start = start == std::string::npos ? 0 : start + 1;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= start) return "";
    std::string ext = name.substr(dot);
    for (char &c : ext) c = static_cast<char>(foldCase(static_cast<unsigned char>(c)));
    return ext;
}

std::vector<std::pair<std::string, int>> unplayedExtensions(const std::vector<std::string> &names) {
    std::map<std::string, int> counts;
    for (const std::string &name : names) {
        // The player of a tune is chosen as Zinto chooses it: by the upper-cased name.
        std::string upper = name;
        upperAscii(&upper[0]);
        if (findPlayerRow(upper.c_str()) < 0) counts[lowerExtension(name)]++;
    }
    return {counts.begin(), counts.end()};
}

int writeList(std::deque<Found> &files, std::vector<std::string> *listed) {
    std::vector<const Found *> order;
    for (const Found &file : files) {
        if (file.readable) order.push_back(&file);
    }
    std::sort(order.begin(), order.end(), [](const Found *a, const Found *b) {
        return naturalLess(a->listed.c_str(), b->listed.c_str());
    });
    // A folder named twice gives its files twice.
    auto end = std::unique(order.begin(), order.end(),
                           [](const Found *a, const Found *b) { return a->listed == b->listed; });
    order.erase(end, order.end());

    std::vector<Tune> table;
    for (const Found *file : order) {
        if (file->listed.size() + 1 + std::to_string(file->length).size() > MAX_LINE) {
            warn("skipping " + shownName(file->listed) + ": longer than a line of the list (" +
                 std::to_string(MAX_LINE) + " bytes)");
            continue;
        }
        Tune tune{};
        tune.name = const_cast<char *>(file->listed.c_str());
        tune.length = file->length;
        table.push_back(tune);
        listed->push_back(file->listed);
    }
    if (!writeTuneTable(STDOUT_FILENO, table.data(), static_cast<int>(table.size()), nullptr) ||
        close(STDOUT_FILENO) != 0) {
        fprintf(stderr, "%s: cannot write the list: %s\n", PROGRAM, strerror(errno));
        return 1;
    }
    return 0;
}

namespace {

// Whether ./zinto.ini is there to be read as the player table; a message when it is there but
// cannot be read.
bool playerFileThere() {
    int fd = open("zinto.ini", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) warn(std::string("cannot read ./zinto.ini: ") + strerror(errno));
        return false;
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) warn("cannot read ./zinto.ini: not a file");
    return regular;
}

}  // namespace

void reportAfterList(const std::vector<std::string> &listed) {
    if (playerFileThere() && readPlayerTable("zinto.ini")) {
        for (const auto &[extension, count] : unplayedExtensions(listed)) {
            warn(std::to_string(count) + (count == 1 ? " file" : " files") + " with " +
                 shownName(extension) + ": no player in ./zinto.ini");
        }
    }
    if (listed.empty()) warn("no music found; the list is empty");
}

}  // namespace mklist
