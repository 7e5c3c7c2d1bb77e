// SPDX-License-Identifier: GPL-2.0-or-later
// main of zinto-mklist: the options, the standard descriptors, and the order of the work: walk
// the folders while the readers measure the files, then write the list and what follows it.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "mklist.h"
#include "version.h"

using namespace mklist;

namespace {

// Control runs in one line through main: options first, then descriptors 0 to 2, then the scan,
// then the list. The help and version texts leave through printText before any of that begins. Two
// results travel to the end, allRead from the walk and status from the writing; both must be good
// for a file given with -o to be replaced and for the exit status to be 0. The returns before the
// readers start leave no thread behind; from there on every path runs to the last line.
const char *const VERSION_LINE = "zinto-mklist " ZINTO_VERSION " (Zinto music list maker)\n";

// Written by fputs as it stands, not as a format, so a percent sign needs no doubling. The options
// named here must match the option string and longOptions in main, and the exit statuses its
// return values.
const char USAGE[] =
    "Usage: zinto-mklist [OPTION]... [FOLDER]...\n"
    "Writes Zinto's music list for the music files in each FOLDER (default: the\n"
    "current folder) and in every folder below it to standard output, or to FILE\n"
    "with -o: one line NAME#SECONDS per file. Zinto reads the list from the file\n"
    "'list' in the folder where it runs, best the one that holds the music:\n"
    "  cd Music && zinto-mklist -o list .\n"
    "\n"
    "Names are relative to the current folder for files below it, and absolute for\n"
    "files elsewhere. A music file named on the command line is listed too. The\n"
    "list is sorted in a natural order: letters without regard to case, numbers by\n"
    "their value ('Album/2' before 'Album/10'), and byte order where names are\n"
    "otherwise alike. Hidden files and folders (names beginning with '.') below\n"
    "each FOLDER are left out; a hidden FOLDER named on the command line is read.\n"
    "\n"
    "Music files, by extension in upper or lower case:\n"
    "  length read from the file:  .ogg .oga (Ogg Vorbis, Opus, Speex or FLAC),\n"
    "                              .mp3 .mp2 .mp1 (MPEG), .flac .opus .spx .m4a .m4b\n"
    "                              .aac .alac .wav .aif .aiff .aifc .wv .ape .mpc\n"
    "                              .tta .wma\n"
    "  length 0 (none recorded):   .669 .ac3 .amr .au .caf .dsf .it .kar .med .mid\n"
    "                              .midi .mka .mod .mtm .ra .s3m .snd .stm .umx .voc\n"
    "                              .w64 .weba .xm\n"
    "Other files are ignored. Lengths are whole seconds of the decoded audio. An\n"
    "MPEG file's length comes from its Xing, Info or VBRI header where it has one\n"
    "that agrees with the size of the file, or from its size where frames at a few\n"
    "places show it to be at one bit rate throughout; any other is read to its end\n"
    "(a cut or joined file gets its decoded length). A music file whose length\n"
    "cannot be read (damaged, empty, another codec) is listed with length 0,\n"
    "without a message. The files are read by one thread for each processor.\n"
    "\n"
    "Symbolic links to files are listed, their length read through the link.\n"
    "Symbolic links to folders are not followed (a FOLDER named on the command line\n"
    "may be one), so a link loop cannot trap the scan; a folder that is one of its\n"
    "own ancestors (a bind mount) is skipped with a message.\n"
    "\n"
    "Skipped with a message on standard error: files and folders that cannot be\n"
    "read, and files whose name the list cannot hold (a '#' or a line feed in it)\n"
    "or no player could open (longer than 4095 bytes). While standard error is a\n"
    "terminal, a progress line shows the files found, the music files read and\n"
    "the folder being read. After the list, a line for each extension that none\n"
    "of the players plays, with the number of such files, when there is a\n"
    "zinto.ini that Zinto started in the current folder would read (./zinto.ini,\n"
    "else ~/.config/zinto/zinto.ini or $XDG_CONFIG_HOME/zinto/zinto.ini, else\n"
    "/etc/zinto/zinto.ini): those files would not play; and a line when no music\n"
    "was found.\n"
    "\n"
    "Options:\n"
    "  -o, --output=FILE  write the list to FILE instead of standard output: to a\n"
    "                     new file beside it, which replaces FILE (keeping its\n"
    "                     mode) only when the whole scan went well; interrupted\n"
    "                     or failed, FILE is left as it was\n"
    "  -h, --help         show this help and exit\n"
    "  -v, -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the list was written (skipped files do not change it),\n"
    "1 when writing it failed or a FOLDER or file named on the command line could\n"
    "not be read (the others are listed all the same on standard output; FILE is\n"
    "left as it was), 2 for bad usage.\n";

// Writes text to standard output for --help and --version; the exit status.
int printText(const char *text) {
    // fputs may only fill the buffer of stdout, so a full disk or a closed descriptor can show
    // first at the flush. Without it the failure would come at exit, after 0 had been returned.
    if (fputs(text, stdout) == EOF || fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write: %s\n", PROGRAM, strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Only the character type category is taken from the environment; the others stay in the C
    // locale, so the texts of strerror are not translated.
    setlocale(LC_CTYPE, "");  // names in messages are cut and escaped by screen columns
    static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {"output", required_argument, nullptr, 'o'},
                                         {nullptr, 0, nullptr, 0}};
    int option;
    const char *output = nullptr;
    // Options take effect in the order given: --help returns at once, even with a bad option after
    // it, while a bad option before it ends with 2. The loop leaves optind at the first argument
    // that is no option.
    while ((option = getopt_long(argc, argv, "hvVo:", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'o':
                // Points into argv, which outlives the run, so no copy is needed. When -o is given
                // twice the last one wins.
                output = optarg;
                break;
            case 'h':
                return printText(USAGE);
            case 'v':
            case 'V':
                return printText(VERSION_LINE);
            default:
                // getopt_long has already printed what was wrong with the option; this adds only
                // the hint.
                fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
                return 2;
        }
    }

    // A standard descriptor left closed would be taken by the first folder opened.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) open("/dev/null", O_RDONLY);
    // open returns the lowest free descriptor, so the three must be checked in rising order: with
    // 0 filled above, a closed 1 is what this open gets. With -o the list goes to a file, so a
    // null device will do here; without it there is nowhere to write, and the run ends before any
    // scanning.
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && output != nullptr) {
        open("/dev/null", O_WRONLY);
    } else if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        // The message is left out when standard error is closed as well.
        if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
            fprintf(stderr, "%s: cannot write the list: standard output is closed\n", PROGRAM);
        }
        return 1;
    }
    // Has to come before listToFile, or the new list file could become descriptor 2 and receive
    // the warnings.
    if (fcntl(STDERR_FILENO, F_GETFD) == -1) open("/dev/null", O_WRONLY);

    // Done before the walk, so that a file that cannot be made is reported at once and not after a
    // long scan.
    if (output != nullptr && !listToFile(output)) return 1;
    if (isatty(STDERR_FILENO) == 1) enableProgress();
    mpg123_init();  // needed by library versions before 1.27 before any thread uses it
    startReaders(processorCount());
    std::vector<std::vector<std::string>> here = currentFolderPaths();
    bool allRead = true;
    if (optind == argc) {
        allRead = scanArgument(".", here);
    } else {
        // scanArgument stands left of && so that it runs for every argument: with A unreadable and
        // B good, allRead turns false at A, B is still scanned, and the result stays false. The
        // other way round, B would be passed over.
        for (int i = optind; i < argc; i++) allRead = scanArgument(argv[i], here) && allRead;
    }
    // Returns only when every queued file is measured, so the lengths are final and no reader
    // writes to files after this.
    std::deque<Found> &files = finishReaders();
    // Ends the progress line before the list is written, since both may go to the same terminal.
    endProgress();
    // Holds pointers, not copies: the strings must stay alive and unmoved until reportAfterList
    // has read them.
    std::vector<const std::string *> listed;
    int status = writeList(files, &listed);
    // Called after a failure too, since passing false is what removes the new file. A list written
    // well still does not replace the old one when an argument could not be read.
    if (putListInPlace(status == 0 && allRead) != 0) status = 1;
    reportAfterList(listed);
    // Without -o, one unreadable folder among three gives a list of the other two with status 0,
    // but allRead is false and the exit status is 1.
    return status != 0 || !allRead ? 1 : 0;
}
