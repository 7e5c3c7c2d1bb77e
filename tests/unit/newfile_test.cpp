// SPDX-License-Identifier: GPL-2.0-or-later
// The durable new file: nothing of it is seen in its folder before it is put in place, and
// nothing of it is left after it is discarded or its rename fails, where the file system has
// unnamed files and where it has not.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core.h"

namespace {

class NewFileFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zinto-newfile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        system = fileCalls;
    }
    void TearDown() override {
        fileCalls = system;
        ASSERT_EQ(::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
    FileCalls system;
};

TEST_F(NewFileFolder, IsSeenOnlyOnceInPlaceAndLeavesNothingWhenItFails) {
    enum class End { PutInPlace, Discarded, RenameRefused };
    const struct {
        const char *what;
        bool unnamed;  // the file system has files without a name
        End end;
    } cases[] = {
        {"unnamed, put in place", true, End::PutInPlace},
        {"unnamed, discarded", true, End::Discarded},
        {"unnamed, its rename refused", true, End::RenameRefused},
        {"named, put in place", false, End::PutInPlace},
        {"named, discarded", false, End::Discarded},
        {"named, its rename refused", false, End::RenameRefused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fileCalls = system;
        if (!c.unnamed) {
            fileCalls.makeUnnamed = [](const char *, int) {
                errno = EOPNOTSUPP;
                return -1;
            };
        }
        if (c.end == End::RenameRefused) {
            fileCalls.rename = [](const char *, const char *) {
                errno = EXDEV;
                return -1;
            };
        }
        const std::string target = dir + "/target";
        std::ofstream(target) << "old";
        NewFile file;
        ASSERT_EQ(makeBeside(target.c_str(), &file), 0);
        ASSERT_TRUE(writeAll(file.fd, "new", 3));
        if (c.unnamed) {
            EXPECT_EQ(file.name, "");
            EXPECT_EQ(entries(), std::vector<std::string>{"target"});
        } else {
            EXPECT_EQ(file.name.rfind(target + ".", 0), 0u) << file.name;
            EXPECT_EQ(entries().size(), 2u);
        }
        if (c.end == End::Discarded) {
            discardNewFile(&file);
        } else {
            EXPECT_EQ(putInPlace(&file, target.c_str(), target.c_str()),
                      c.end == End::PutInPlace ? 0 : EXDEV);
        }
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(file.name, "");
        EXPECT_EQ(entries(), std::vector<std::string>{"target"});
        EXPECT_EQ(read(target), c.end == End::PutInPlace ? "new" : "old");
    }
}

// What a maker cut short left beside the file (its own name, no lock held) is taken away; a
// name that a live maker holds locked, and anything that only looks like such a name, stays.
TEST_F(NewFileFolder, OnlyOwnNamesThatNoProcessHoldsLockedAreTakenAway) {
    enum class Holder { Nobody, AnotherDescriptor, Itself };
    const struct {
        const char *what;
        const char *name;  // beside "target"
        const char *make;  // "file", "link" (symbolic) or "folder"
        Holder holder;
        bool removed;
    } cases[] = {
        {"left by a maker cut short", "target.zinto-new.Ab3dE9", "file", Holder::Nobody, true},
        {"locked by a live maker", "target.zinto-new.Ab3dE9", "file", Holder::AnotherDescriptor,
         false},
        {"another file's", "other.zinto-new.Ab3dE9", "file", Holder::Nobody, false},
        {"five characters", "target.zinto-new.Ab3dE", "file", Holder::Nobody, false},
        {"not letters or digits", "target.zinto-new.Ab3d-9", "file", Holder::Nobody, false},
        {"a symbolic link", "target.zinto-new.Ab3dE9", "link", Holder::Nobody, false},
        {"a folder", "target.zinto-new.Ab3dE9", "folder", Holder::Nobody, false},
        // A maker's file from makeBeside, while it is made.
        {"made by makeBeside", nullptr, "file", Holder::Itself, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::system(("rm -rf '" + dir + "'/*").c_str()), 0);
        fileCalls = system;
        fileCalls.makeUnnamed = [](const char *, int) {
            errno = EOPNOTSUPP;
            return -1;
        };
        const std::string target = dir + "/target";
        std::ofstream(target) << "old";
        NewFile made;
        std::string name;
        int held = -1;
        if (c.holder == Holder::Itself) {
            ASSERT_EQ(makeBeside(target.c_str(), &made), 0);
            name = made.name;
            EXPECT_EQ(name.rfind(target + NEW_FILE_MARK, 0), 0u) << name;
        } else {
            name = dir + "/" + c.name;
            if (std::string(c.make) == "file") {
                std::ofstream(name) << "new";
            } else if (std::string(c.make) == "link") {
                ASSERT_EQ(symlink("target", name.c_str()), 0);
            } else {
                ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
            }
            if (c.holder == Holder::AnotherDescriptor) {
                held = open(name.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
            }
        }
        EXPECT_EQ(removeAbandonedNewFiles(target.c_str()), c.removed);
        struct stat st;
        EXPECT_EQ(lstat(name.c_str(), &st) != 0, c.removed);
        EXPECT_EQ(read(target), "old");
        if (held >= 0) close(held);
        if (c.holder == Holder::Itself) {
            // Its lock goes with it: once discarded, nothing of it is left to take away.
            discardNewFile(&made);
            EXPECT_FALSE(removeAbandonedNewFiles(target.c_str()));
            EXPECT_EQ(entries(), std::vector<std::string>{"target"});
        }
    }
}

// A removal of abandoned files may take a maker's name in the moment between its making and
// its lock: the maker sees that once it holds the lock, and makes itself another.
TEST_F(NewFileFolder, ANameTakenAwayBeforeItsLockIsMadeAgain) {
    static int made;
    made = 0;
    fileCalls.makeUnnamed = [](const char *, int) {
        errno = EOPNOTSUPP;
        return -1;
    };
    fileCalls.makeTemporary = [](char *pattern, int flags) {
        int fd = mkostemp(pattern, flags);
        if (fd >= 0 && made++ == 0) unlink(pattern);  // the removal's, before the lock
        return fd;
    };
    const std::string target = dir + "/target";
    std::ofstream(target) << "old";
    NewFile file;
    ASSERT_EQ(makeBeside(target.c_str(), &file), 0);
    EXPECT_EQ(made, 2);
    struct stat named, open;
    ASSERT_EQ(lstat(file.name.c_str(), &named), 0);
    ASSERT_EQ(fstat(file.fd, &open), 0);
    EXPECT_EQ(named.st_ino, open.st_ino);
    ASSERT_TRUE(writeAll(file.fd, "new", 3));
    EXPECT_EQ(putInPlace(&file, target.c_str(), target.c_str()), 0);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

}  // namespace
