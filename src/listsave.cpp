// SPDX-License-Identifier: GPL-2.0-or-later
// The save of the list at ESC: the tune table written back to the list file without ever
// leaving it lost or half written, the save begun during the escape delay, and what ESC says.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zinto.h"

namespace {

// A save under way, from its start to its end: what it tells the caller and what it found.
struct SaveInProgress {
    const LoadedList &list;  // the list as the program read it
    // The caller's progress, and how many tunes it was told of: a save that starts its write
    // over tells of each tune once all the same.
    std::function<void(int)> progress;
    int reportedTunes = 0;
    // A save begun ahead of its ESC: true when it is to stop, a key having come or the escape
    // delay having ended.
    std::function<bool()> stop;
    // The errno of the last sync of the folder, 0 when it was made: one that is made makes
    // every name given in the folder before it last.
    int folderSyncError = 0;
    bool listReplaced = false;  // the list is a new file renamed over the old one
    // Another program changed or replaced the list during the save, which then stopped
    // before it put anything in the list's place.
    bool listChanged = false;
    // The save gave the list a name or took one away (a list.old that was a name of it),
    // which moved its change time.
    bool listLinked = false;
};

// The error of a step that found the list changed by another program: the save stops there.
int listChangedError(SaveInProgress *save) {
    save->listChanged = true;
    return ESTALE;
}

// 0 when path is still the list that was read, at a step that would put the table in its
// place; else the list changed (ESTALE) or the errno of the failed look at it.
int checkList(SaveInProgress *save, const char *path) {
    struct stat now;
    if (stat(path, &now) != 0) return errno == ENOENT ? listChangedError(save) : errno;
    return listStillAsLoaded(path, now, save->listLinked) ? 0 : listChangedError(save);
}

// checkList for the file that a second name of the list was given to.
int checkSecondName(SaveInProgress *save, const char *path, const char *second) {
    struct stat now;
    if (lstat(second, &now) != 0) return errno;
    return listStillAsLoaded(path, now, save->listLinked) ? 0 : listChangedError(save);
}

// checkList for the list open as fd.
int checkListOpen(SaveInProgress *save, const char *path, int fd) {
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    return listStillAsLoaded(path, now, save->listLinked) ? 0 : listChangedError(save);
}

void reportTune(SaveInProgress *save, int i) {
    if (i < save->reportedTunes) return;
    save->reportedTunes = i + 1;
    if (save->progress) save->progress(i);
}

void reportAllTunes(SaveInProgress *save, int count) {
    for (int i = 0; i < count; i++) reportTune(save, i);
}

// The rename that would put a file in place of the list or of its backup is refused for that
// name itself (a mounted file, a sticky folder), not for a fault of the disk: only a write into
// the list can save it, and the backup cannot be made.
bool listCannotMove(int error) { return error == EBUSY || error == EXDEV || error == EPERM; }

// The folder lets no new file be made in it: only a write into the list can save it. Any other
// failure (a full disk, a quota, an I/O error, too many open files) would stop the write into
// the list as well.
bool folderRefuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// True when the names a and b are both there and are one file.
bool sameEntry(const char *a, const char *b) {
    struct stat sa, sb;
    return lstat(a, &sa) == 0 && lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// True when other is a name of the file that path leads to.
bool isNameOfList(const char *path, const char *other) {
    struct stat list, st;
    return stat(path, &list) == 0 && lstat(other, &st) == 0 && list.st_dev == st.st_dev &&
           list.st_ino == st.st_ino;
}

// True when path is still the file that list was read from and in the written form: writing
// the table would give its very bytes.
bool listUnchangedSinceLoad(const LoadedList &list, const char *path) {
    struct stat now;
    return list.writtenForm && stat(path, &now) == 0 && sameFileState(now, list.file);
}

// True when a new file can be given the owner and group of st: by root, or by its owner when
// the group is one of the owner's.
bool ownerCanBeKept(const struct stat &st) {
    uid_t me = geteuid();
    if (me == 0) return true;
    if (st.st_uid != me) return false;
    if (st.st_gid == getegid()) return true;
    int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, st.st_gid) !=
                            groups.begin() + count;
}

// Copies the rest of in to out; false when a read or a write fails. What is copied is handed
// to the disk piece by piece, so that the sync that follows has little left to wait for.
bool copyFile(const SaveInProgress &save, int in, int out) {
    off_t copied = 0;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        if (n < 0) break;  // not between these two files: by reading and writing
        sync_file_range(out, copied, n, SYNC_FILE_RANGE_WRITE);
        copied += n;
        if (!goOn(save.stop)) return false;
    }
    static char buffer[1 << 16];
    for (;;) {
        if (!goOn(save.stop)) return false;
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) return false;
    }
}

// Copies path into out, or the rest of it after what out holds already, when it is still the
// file that was read, also after the copy (another program may write it meanwhile).
bool copyUnchanged(const SaveInProgress &save, const char *path, int out) {
    struct stat st;
    int in = openRegularFile(path, &st);
    if (in < 0) return false;
    const struct stat &loaded = save.list.file;
    off_t have = lseek(out, 0, SEEK_END);
    bool ok = have >= 0 && have <= loaded.st_size && lseek(in, have, SEEK_SET) == have &&
              sameFileState(st, loaded) && copyFile(save, in, out) && fstat(in, &st) == 0 &&
              sameFileState(st, loaded) && fstat(out, &st) == 0 && st.st_size == loaded.st_size;
    close(in);
    return ok;
}

// How far a new list file is filled: a save begun ahead of its ESC may stop part way, and the
// save after the ESC goes on from there.
struct Filling {
    bool complete = false;
    bool copying = false;  // a copy of the list, as far as the file's size says
    TableWritten table;    // else the table, of which these lines are written whole
};

// syncFolder, noting its outcome for the save's report.
int noteFolderSync(SaveInProgress *save, const char *path) {
    save->folderSyncError = syncFolder(path);
    return save->folderSyncError;
}

// For a folder that takes no new file: writes the copy of the list open as in into backup
// itself, an existing regular file that is no name of the list, and syncs it. The list is
// whole while it is written. 0, or the errno of the step that failed.
int copyIntoBackup(SaveInProgress *save, int in, const char *path, const char *backup) {
    if (isNameOfList(path, backup)) return EEXIST;
    int out = fileCalls.open(backup, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) return errno;
    struct stat st;
    int error = 0;
    if (fstat(out, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (ftruncate(out, 0) != 0 || !copyFile(*save, in, out) || fileCalls.fsync(out) != 0) {
        error = errno;
    }
    if (close(out) != 0 && error == 0) error = errno;
    return error;
}

// Makes path.old a synced copy of path, with the owner, mode and attributes of path as far as
// they can be given. 0, or the errno of the step that failed; *folderError receives that of
// the sync of the folder after the copy got its name (0 when there was none to make).
int backUpByCopy(SaveInProgress *save, const char *path, int *folderError) {
    *folderError = 0;
    struct stat st;
    int in = openRegularFile(path, &st);
    if (in < 0) return errno;
    // Of the list that was read, also after the copy: another program may write it meanwhile.
    int error = checkListOpen(save, path, in);
    if (error != 0) {
        close(in);
        return error;
    }
    NewFile copy;
    const std::string backup = std::string(path) + ".old";
    error = makeBeside(path, &copy);
    if (folderRefuses(error) && copyIntoBackup(save, in, path, backup.c_str()) == 0) {
        error = checkListOpen(save, path, in);
        close(in);
        return error;  // no name was given: the folder needs no sync
    }
    if (error == 0) {
        // A copy that cannot be all the list is, is a backup all the same; it keeps the mode.
        if (takeOnWhatItIs(copy.fd, path, st) != 0) fchmod(copy.fd, st.st_mode & 07777);
        const mode_t mode = modeBeforeWrite(copy.fd);
        if (!copyFile(*save, in, copy.fd) || giveModeBack(copy.fd, mode) != 0 ||
            fileCalls.fsync(copy.fd) != 0) {
            error = errno;
        }
        if (error == 0) error = checkListOpen(save, path, in);
    }
    close(in);
    if (error == 0) {
        if (isNameOfList(path, backup.c_str())) save->listLinked = true;
        error = putInPlace(&copy, backup.c_str(), path);
    } else {
        discardNewFile(&copy);
    }
    if (error == 0) *folderError = noteFolderSync(save, path);
    return error;
}

// Fills the new list file fd with the bytes of the table, from where *filled says it got to:
// a copy of path when it holds them already, else the table written out. 0, or the errno of
// the step that failed (EINTR when the save is to stop; *filled then says how far it got).
int fillNewList(SaveInProgress *save, int fd, const char *path, const Tune *table, int count,
                bool unchanged, Filling *filled) {
    if (filled->complete) {
        reportAllTunes(save, count);
        return 0;
    }
    if (unchanged && (filled->copying || filled->table.end == 0)) {
        filled->copying = true;
        if (copyUnchanged(*save, path, fd)) {
            reportAllTunes(save, count);
            filled->complete = true;
            return 0;
        }
        if (!goOn(save->stop)) return EINTR;
        filled->copying = false;  // written out after all, from the start
        filled->table = {};
    }
    // The lines written whole so far stay; what a stop left after them goes.
    const TableWritten from = filled->table;
    reportAllTunes(save, from.tunes);
    if (ftruncate(fd, from.end) != 0 || lseek(fd, from.end, SEEK_SET) != from.end) return errno;
    TableWritten now;
    bool whole = writeTuneTable(fd, table + from.tunes, count - from.tunes,
                                [save, from](int i) { reportTune(save, from.tunes + i); },
                                save->stop, &now);
    int error = whole ? 0 : errno;
    filled->table = {from.tunes + now.tunes, now.end};
    filled->complete = whole;
    return error;
}

// Writes the table into path itself, whose backup copy is made. Room for it is taken before the
// first byte is written, so that a full disk or a file size limit leaves the list as it was.
SaveResult saveInPlace(SaveInProgress *save, const char *path, const Tune *table, int count) {
    int fd = fileCalls.open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {SaveResult::CannotOpenList, errno, false};
    struct stat st;
    struct rlimit limit;
    off_t size = tableBytes(table, count);
    // The file opened is the one whose copy is list.old, and the one that was read.
    int error = checkListOpen(save, path, fd);
    // Held for the write, against other programs that lock the list to write it: one that
    // holds the lock now is writing it, and its list is left as it is. Where the file system
    // has no locks, the write goes on without.
    if (error == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        error = listChangedError(save);
    }
    if (error != 0) {
        close(fd);
        return {SaveResult::Unchanged, error, false};
    }
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
               static_cast<rlim_t>(size) > limit.rlim_cur) {
        error = EFBIG;
    } else if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
               errno != EOPNOTSUPP && errno != ENOSYS) {
        error = errno;
    }
    if (error != 0) {
        close(fd);
        return {SaveResult::Unchanged, error, false};
    }
    // The old content past the new end goes with the truncation.
    const bool written =
        writeTuneTable(fd, table, count, [save](int i) { reportTune(save, i); }) &&
        ftruncate(fd, size) == 0;
    // The owner's own list gets back the bits that the write cleared; another user's cannot.
    if (written) giveModeBack(fd, st.st_mode & 07777);
    if (!written || fileCalls.fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return {SaveResult::Incomplete, error, true};
    return {SaveResult::Saved, 0, true};
}

// Saves the table by writing into path itself (through it, when it is a symbolic link), for a
// list that no new file can be all of. path.old is made a synced copy first (unless backedUp
// says it is one already, its name synced too); without it, or while its name may yet be lost,
// nothing is written. A list that needs no change is not written at all.
SaveResult writeInto(SaveInProgress *save, const char *path, const Tune *table, int count,
                     bool unchanged, bool backedUp) {
    int folderError = 0;
    int error = backedUp ? 0 : backUpByCopy(save, path, &folderError);
    if (unchanged) {
        reportAllTunes(save, count);
        return {SaveResult::Saved, 0, error == 0};
    }
    if (error != 0) return {SaveResult::NoBackup, error, false};
    // A crash amid the write could leave a damaged list and no list.old at all.
    if (folderError != 0) return {SaveResult::BackupUnsure, folderError, false};
    return saveInPlace(save, path, table, count);
}

// The new list that a save begun ahead of its ESC has written (not synced), for the list file
// that was path when it began, and for that table.
struct PreparedSave {
    NewFile file;
    Filling filled;  // how far the escape delay let it go
    std::string path;
    const Tune *table = nullptr;
    int count = 0;
    struct stat list {};
} prepared;

// True when st is still the list file that the new list was made for: the same file, and not
// changed since (a change of owner, mode or attributes, or another name of it, changes its
// change time).
bool preparedFor(const char *path, const Tune *table, int count, const struct stat &st) {
    return prepared.file.fd >= 0 && prepared.path == path && prepared.table == table &&
           prepared.count == count && sameFileState(st, prepared.list);
}

// True when writing table would give the very bytes of path: it is the table read from list,
// and path is still that file.
bool tableUnchanged(const LoadedList &list, const char *path, const Tune *table, int count) {
    return table == list.table && count == list.count && listUnchangedSinceLoad(list, path);
}

// True when a new file can be all that the list st at path is, and so be renamed over it: a
// symbolic link is written through; a second name would keep the old list (but for path.old,
// a backup that a save cut short left as the list itself); an owner that cannot be given to a
// new file would be lost.
bool replaceableByNewFile(const char *path, const struct stat &st) {
    const bool oneName =
        st.st_nlink == 1 ||
        (st.st_nlink == 2 && isNameOfList(path, (std::string(path) + ".old").c_str()));
    return S_ISREG(st.st_mode) && oneName && ownerCanBeKept(st);
}

// The file that the symbolic link path leads to, as a path from here; empty when it leads to
// another link or cannot be read (such a list is written through).
std::string linkTarget(const char *path) {
    char to[PATH_MAX];
    ssize_t n = readlink(path, to, sizeof to - 1);
    if (n <= 0) return "";
    to[n] = '\0';
    std::string target = to;
    if (to[0] != '/' && strchr(path, '/') != nullptr) target = folderOf(path) + "/" + target;
    struct stat st;
    return lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? target : "";
}

// Takes away the names of the list st at path that a save of an older version, killed between
// its link and its rename, left: path, '.' and six letters or digits, another name of the very
// file. True when one was taken away.
bool removeStrayLinks(const char *path, const struct stat &st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
    bool removed = false;
    for (const std::string &stray : namesBeside(path, ".")) {
        struct stat other;
        if (lstat(stray.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino && unlink(stray.c_str()) == 0) {
            removed = true;
        }
    }
    return removed;
}

// The exchange was refused: the file system has none.
bool noExchange(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Syncs the folder of the list file where, and that of the backup beside the link path too,
// where it is another.
void syncFolders(SaveInProgress *save, const char *path, const char *where) {
    int backupFolder = folderOf(where) != folderOf(path) ? syncFolder(path) : 0;
    noteFolderSync(save, where);
    if (save->folderSyncError == 0) save->folderSyncError = backupFolder;
}

// Where a save that put its table in place ends: the folders synced, and what it kept.
SaveResult replaced(SaveInProgress *save, NewFile *fresh, const char *path, const char *where,
                    bool backedUp) {
    newFileInPlace(fresh);
    save->listReplaced = true;
    syncFolders(save, path, where);
    return {SaveResult::Saved, 0, backedUp};
}

SaveResult unchangedBy(int error) { return {SaveResult::Unchanged, error, false}; }

// Takes away path.old, whose name the new list is to take: 0 when it is not there (any more),
// else the errno of the failure.
int removeBackup(SaveInProgress *save, const char *path, const char *backup) {
    struct stat st;
    if (lstat(backup, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (isNameOfList(path, backup)) save->listLinked = true;  // the list's link count moves
    return fileCalls.unlink(backup) == 0 || errno == ENOENT ? 0 : errno;
}

// Puts the new list fresh over the list at where by a rename, for a file system without an
// exchange, or a list.old that the new list cannot be moved to. path.old, when backupWanted,
// is made the old list first: a second name of it where the file system has hard links (taken
// away again when the rename fails, so that the list keeps one name), else a synced copy.
SaveResult renameIntoPlace(SaveInProgress *save, NewFile *fresh, const char *path,
                           const char *where, const char *backup, bool backupWanted,
                           const Tune *table, int count, bool unchanged) {
    // Named first, so that nothing but the rename comes between the last look and the change.
    int error = nameNewFile(fresh, where);
    if (error != 0) {
        return listCannotMove(error) ? writeInto(save, path, table, count, unchanged, false)
                                     : unchangedBy(error);
    }
    bool backedUp = false, linked = false;
    if (backupWanted) {
        // The second name goes to the list that was read, as the look after the link tells.
        error = checkList(save, path);
        if (error == 0 && fileCalls.link(where, backup) == 0) {
            linked = backedUp = true;
            save->listLinked = true;
            error = checkSecondName(save, path, backup);
        } else if (error == 0) {
            int folderError;  // the later sync of the folder covers the copy's name as well
            error = backUpByCopy(save, path, &folderError);
            backedUp = error == 0;
        }
    }
    // A path.old that the folder does not let this user replace (another user's, in a sticky
    // folder) is skipped, and said to be; any other failure stops the save.
    if (error == 0 || (!backedUp && listCannotMove(error) && !save->listChanged)) {
        error = checkList(save, path);
    }
    if (error == 0 && fileCalls.rename(fresh->name.c_str(), where) == 0) {
        return replaced(save, fresh, path, where, backedUp);
    }
    if (error == 0) error = errno;
    if (linked && sameEntry(backup, where)) fileCalls.unlink(backup);
    discardNewFile(fresh);
    // path.old is the old list all the same; the list is written into only after a copy whose
    // name is sure to last.
    bool backupLasts = backedUp && !linked && noteFolderSync(save, path) == 0;
    if (save->listChanged || !listCannotMove(error)) return unchangedBy(error);
    return writeInto(save, path, table, count, unchanged, backupLasts);
}

// Puts the new list fresh, complete and closed, in place of the list at where, and the old
// list at path.old, in one exchange of names: at no moment is there a name besides the two,
// nor are they one file. Where the exchange is refused, by a rename (renameIntoPlace).
SaveResult exchangeIntoPlace(SaveInProgress *save, NewFile *fresh, const char *path,
                             const char *where, const Tune *table, int count, bool unchanged) {
    const std::string backup = std::string(path) + ".old";
    int error = removeBackup(save, path, backup.c_str());
    const bool backupGone = error == 0;
    if (backupGone) error = moveNewFile(fresh, backup.c_str());
    if (error != 0) {
        if (!listCannotMove(error)) {
            discardNewFile(fresh);
            return unchangedBy(error);
        }
        // A path.old that cannot be taken away (another user's, in a sticky folder) is kept,
        // and no backup made; one that the new list cannot be moved to is made otherwise.
        return renameIntoPlace(save, fresh, path, where, backup.c_str(), backupGone, table, count,
                               unchanged);
    }
    // The last look before the table takes the list's place.
    error = checkList(save, path);
    if (error == 0 && fileCalls.exchange(backup.c_str(), where) != 0) error = errno;
    if (error == 0) {
        save->listLinked = true;  // its change time moves with its name
        // Another program's list, put in the list's place between the look and the exchange,
        // gets its place back.
        if (checkSecondName(save, path, backup.c_str()) == ESTALE) {
            if (fileCalls.exchange(backup.c_str(), where) == 0) {
                discardNewFile(fresh);
                syncFolders(save, path, where);  // so that a crash does not undo the undoing
                return unchangedBy(ESTALE);
            }
            save->listChanged = false;  // kept as list.old, under the table that took its place
        }
        return replaced(save, fresh, path, where, true);
    }
    if (noExchange(error)) {
        return renameIntoPlace(save, fresh, path, where, backup.c_str(), true, table, count,
                               unchanged);
    }
    discardNewFile(fresh);
    if (save->listChanged || !listCannotMove(error)) return unchangedBy(error);
    return writeInto(save, path, table, count, unchanged, false);
}

SaveResult saveTable(SaveInProgress *save, const char *path, const Tune *table, int count) {
    if (listChangedSinceLoad(path)) return {SaveResult::ListChanged, 0, false};
    bool unchanged = tableUnchanged(save->list, path, table, count);
    struct stat st;
    if (lstat(path, &st) != 0) return unchangedBy(errno);
    // A symbolic link's target is what a new file replaces, beside it; list.old stays beside
    // the link.
    const std::string target = S_ISLNK(st.st_mode) ? linkTarget(path) : std::string(path);
    const char *where = target.c_str();
    if (target.empty() || lstat(where, &st) != 0) {
        return writeInto(save, path, table, count, unchanged, false);
    }
    // What saves cut short left beside the list, and beside its backup.
    removeAbandonedNewFiles(where);
    if (target != path) removeAbandonedNewFiles(path);
    if (removeStrayLinks(path, st)) {
        save->listLinked = true;
        if (lstat(where, &st) != 0) return unchangedBy(errno);
    }
    if (!replaceableByNewFile(path, st)) return writeInto(save, path, table, count, unchanged, false);
    NewFile fresh;
    int error = 0;
    if (preparedFor(path, table, count, st)) {
        // Begun while the ESC was waited out: finished where the delay left it, and synced.
        std::swap(fresh, prepared.file);
        error = fillNewList(save, fresh.fd, path, table, count, unchanged, &prepared.filled);
    } else {
        dropPreparedSave();
        error = makeBeside(where, &fresh);
        if (error != 0) {
            if (folderRefuses(error)) return writeInto(save, path, table, count, unchanged, false);
            return unchangedBy(error);
        }
        if (takeOnWhatItIs(fresh.fd, where, st) != 0) {
            discardNewFile(&fresh);
            return writeInto(save, path, table, count, unchanged, false);
        }
        Filling filled;
        error = fillNewList(save, fresh.fd, path, table, count, unchanged, &filled);
    }
    // A write clears the set-user and set-group bits where this user may not keep them.
    if (error == 0 && (giveModeBack(fresh.fd, st.st_mode & 07777) != 0 ||
                       fileCalls.fsync(fresh.fd) != 0)) {
        error = errno;
    }
    if (error == 0) error = closeNewFile(&fresh);
    // Another program may have remade the list while the new one was written and synced.
    if (error == 0) error = checkList(save, path);
    if (error != 0) {
        discardNewFile(&fresh);
        return unchangedBy(error);
    }
    return exchangeIntoPlace(save, &fresh, path, where, table, count, unchanged);
}

}  // namespace

void prepareListSave(const char *path, const Tune *table, int count, bool (*keyWaiting)(),
                     const std::function<bool()> &delayOver) {
    dropPreparedSave();
    if (listChangedSinceLoad(path)) return;
    struct stat st;
    // Only a list that the save replaces by a new file: any other is written into, which must
    // wait for the ESC.
    if (lstat(path, &st) != 0 || !replaceableByNewFile(path, st)) return;
    bool unchanged = tableUnchanged(loadedList, path, table, count);
    NewFile fresh;
    if (makeBeside(path, &fresh) != 0) return;
    // A file with a name from the start would be seen, and left behind by a program killed
    // before it was dropped.
    if (!fresh.name.empty() || takeOnWhatItIs(fresh.fd, path, st) != 0) {
        discardNewFile(&fresh);
        return;
    }
    // Nothing is told of the tunes yet: the save tells of them all when it uses the file.
    SaveInProgress ahead{loadedList, nullptr, 0,
                         [&] { return keyWaiting() || (delayOver && delayOver()); }};
    Filling filled;
    int error = fillNewList(&ahead, fresh.fd, path, table, count, unchanged, &filled);
    // Stopped by the end of the delay, it is kept as far as it got; by a key, not at all.
    if (error == EINTR && !keyWaiting()) error = 0;
    if (error == 0 && keyWaiting()) error = EINTR;
    if (error != 0) {
        // The save does it again, and says what fails.
        discardNewFile(&fresh);
        return;
    }
    std::swap(prepared.file, fresh);
    prepared.filled = filled;
    prepared.path = path;
    prepared.table = table;
    prepared.count = count;
    prepared.list = st;
}

bool escSaves() { return oneShotPlaylist == 0 && access(musiclist, W_OK) == 0; }

void prepareSave(bool (*keyWaiting)(), const std::function<bool()> &delayOver) {
    if (escSaves()) prepareListSave(musiclist, tunes, nrsongs, keyWaiting, delayOver);
}

void dropPreparedSave() {
    discardNewFile(&prepared.file);
    prepared.path.clear();
}

SaveResult saveMusicList(const char *path, const Tune *table, int count, void (*progress)(int)) {
    SaveInProgress save{loadedList, progress, 0, nullptr};
    SaveResult result = saveTable(&save, path, table, count);
    dropPreparedSave();  // when this save had no use for it
    if (save.listChanged) return {SaveResult::ListChanged, 0, false};
    result.replaced = result.outcome == SaveResult::Saved && save.listReplaced;
    result.folderError = save.folderSyncError;
    return result;
}

namespace {

// Called once a tune: a million of them, so without the stream's lock (one thread writes it).
void printDot(int i) {
    if (i % 10 == 0) putc_unlocked('.', stdout);
}

// The end of the line of a save that kept the list whole: what it could not do besides.
std::string savedClauses(const SaveResult &result) {
    std::string line = result.backup ? "" : "; no backup was kept";
    // A list written into, or left as it was, is on the disk whatever becomes of the names.
    if (result.folderError != 0 && (result.replaced || result.backup)) {
        const std::string list = musiclist, backup = list + ".old";
        line += "; the folder could not be synced (" + std::string(strerror(result.folderError)) +
                "), so ";
        if (!result.replaced) {
            line += backup + " may not outlast a crash";
        } else if (result.backup) {
            line += "a crash may yet bring back " + list + " and " + backup + " as they were";
        } else {
            line += "a crash may yet bring back " + list + " as it was";
        }
    }
    return line + "\n";
}

}  // namespace

void quitAndSave() {
    leaveCurses();
    signalPlayer(SIGTERM);
    if (!escSaves()) {
        // A list that this user may not write is left as it is; one whose look failed for
        // another reason (a disk error) says so.
        const int error = errno;
        if (oneShotPlaylist == 0 && error != EACCES && error != EROFS && error != EPERM &&
            error != ENOENT) {
            fprintf(stdout, "Saving the music list failed: %s. The list is unchanged.\n",
                    strerror(error));
            fflush(stdout);
            endProgram(1);
        }
        endProgram(0);
    }

    // Nothing may interrupt the save half way.
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGHUP);
    sigaddset(&hold, SIGTERM);
    sigprocmask(SIG_BLOCK, &hold, nullptr);

    // The table holds nothing that the list had not, so a list remade meanwhile (by
    // zinto-mklist in another terminal) is newer than anything this save could write, and one
    // cut short under the program has lost the names the table would write.
    const char *changed = "The list changed since Zinto started; it was left as it is.\n";
    if (listChangedSinceLoad(musiclist)) {
        fputs(changed, stdout);
        fflush(stdout);
        endProgram(0);
    }
    // A terminal's stream is written a line or a kilobyte at a time: the dots of a large list
    // go out in a few writes of 16 KiB instead, the same line drawn in fewer steps.
    static char progressBuffer[1 << 14];
    fflush(stdout);
    setvbuf(stdout, progressBuffer, _IOFBF, sizeof progressBuffer);
    fputs("Saving music list...", stdout);
    SaveResult result = saveMusicList(musiclist, tunes, nrsongs, printDot);
    if (result.outcome == SaveResult::Saved || result.outcome == SaveResult::ListChanged) {
        if (result.outcome == SaveResult::ListChanged) {
            fputc('\n', stdout);
            fputs(changed, stdout);
        } else {
            fputs(savedClauses(result).c_str(), stdout);
        }
        fflush(stdout);
        endProgram(0);
    }
    std::string state = "The list is unchanged.";
    if (result.outcome == SaveResult::Incomplete) {
        state = "The list may be damaged";
        state += result.backup ? "; " + std::string(musiclist) + ".old holds it as it was." : ".";
    } else if (result.outcome == SaveResult::NoBackup) {
        state = "No backup of it could be made, so it was left as it is.";
    } else if (result.outcome == SaveResult::BackupUnsure) {
        state = "The folder could not be synced, so " + std::string(musiclist) +
                ".old may not outlast a crash; the list was left as it is.";
    }
    fprintf(stdout, "\nSaving the music list failed: %s. %s\n", strerror(result.error),
            state.c_str());
    fflush(stdout);
    if (result.outcome == SaveResult::CannotOpenList) {
        assertionFailure("f = fopen(musiclist, \"w\")", 191);
    }
    endProgram(1);
}
