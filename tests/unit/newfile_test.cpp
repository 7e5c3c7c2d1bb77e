// SPDX-License-Identifier: GPL-2.0-or-later
// The durable new file: nothing of it is seen in its folder before it is put in place, and
// nothing of it is left after it is discarded or its rename fails, where the file system has
// unnamed files and where it has not.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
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

}  // namespace
