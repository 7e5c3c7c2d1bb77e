// ESC: leaving curses, the progress line and the rewritten music list with its backup.
#include <unistd.h>

#include "fixture.h"
#include "mainscreen.h"

using namespace e2e;

namespace {

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// The main screen is up: the help lines are drawn (a list of nameless tunes shows no highlight).
::testing::AssertionResult waitForHelpLines(Terminal &t) {
    return t.waitForScreen([](const Terminal &s) { return s.row(s.rows() - 1) == kHelpLines[2]; },
                           "the help lines");
}

}  // namespace

TEST(Save, PrintsOneDotPerStartedBlockOfTenTunes) {
    struct Case {
        int tunes;
        const char *dots;
    } cases[] = {{1, "."}, {10, "."}, {11, ".."}, {25, "..."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tunes) + " tunes");
        Fixture fx;
        const std::string list = joined(numberedTunes(c.tunes));
        fx.write("list", list);
        auto t = fx.start();
        ASSERT_TRUE(waitForMainScreen(*t));
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
        // Curses has been left: the progress line is on the normal screen, ended by a line end.
        EXPECT_FALSE(t->altScreen());
        EXPECT_EQ(t->row(0), std::string("Saving music list...") + c.dots) << t->dump();
        EXPECT_EQ(t->row(1), "");
        EXPECT_EQ(t->cursorRow(), 1);
        EXPECT_EQ(t->cursorCol(), 0);
        EXPECT_EQ(fx.read("list"), list);
        EXPECT_EQ(fx.read("list.old"), list);
    }
}

TEST(Save, WritesTheListBackInItsWrittenForm) {
    const std::string longName = std::string(1500, 'n') + " long";
    struct Case {
        const char *what;
        std::string file;       // the list before
        std::string written;    // the list after ESC
        std::string secondRow;  // the row text of the second tune, showing how the file was cut
    } cases[] = {
        {"written form kept", "song.ogg#245\nother.ogg#3\n", "song.ogg#245\nother.ogg#3\n",
         "  0:03 other.ogg"},
        {"no '#'", "first#1\nplain name\n", "first#1\nplain name#0\n", "       plain name"},
        {"empty line", "first#1\n\nlast#2\n", "first#1\n#0\nlast#2\n", ""},
        {"blanks around the name kept, text after the number dropped",
         "first#1\n  spaced name  #  12 trailing words\n", "first#1\n  spaced name  #12\n",
         "  0:12   spaced name"},
        {"name empty before '#'", "first#1\n#245\n", "first#1\n#245\n", "  4:05"},
        {"two '#'", "first#1\nx#1#2\n", "first#1\nx#1\n", "  0:01 x"},
        {"no number after '#'", "first#1\nbad#abc\n", "first#1\nbad#0\n", "       bad"},
        {"CRLF line ends", "first#1\r\nsecond.ogg#2\r\n", "first#1\nsecond.ogg#2\n",
         "  0:02 second.ogg"},
        {"last line without a line end", "first#1\nlast#2", "first#1\nlast#2\n", "  0:02 last"},
        {"an empty file is one nameless tune", "", "#0\n", ""},
        {"a lone line feed is one nameless tune", "\n", "#0\n", ""},
        {"a line of more than 1022 characters is one tune", longName + "#77\nnext#1\n",
         longName + "#77\nnext#1\n", "  0:01 next"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.write("list", c.file);
        auto t = fx.start();
        ASSERT_TRUE(waitForHelpLines(*t));
        EXPECT_EQ(t->row(kListTop + 1), c.secondRow);
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
        EXPECT_EQ(fx.read("list"), c.written);
        EXPECT_EQ(fx.read("list.old"), c.file);  // byte for byte
    }
}

TEST(Save, LongLineIsShownAsOneTune) {
    Fixture fx;
    const std::string name = std::string(1100, 'x');
    fx.write("list", name + "#5\nnext#1\n");
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_EQ(t->row(kListTop), "  0:05 " + name.substr(0, 69));
    EXPECT_EQ(t->row(kListTop + 1), "  0:01 next");
    EXPECT_EQ(t->row(kListTop + 2), "");
}

TEST(Save, TagsAndCursorDoNotChangeTheList) {
    Fixture fx;
    const std::string list = joined(numberedTunes(12));
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~jt");
    t->press(Key::End);
    ASSERT_TRUE(waitForCursor(*t, 13, "tune12.ogg"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("list"), list);
}

TEST(Save, ReadOnlyListIsLeftAlone) {
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: the write-permission test passes on a read-only file";
    Fixture fx;
    const std::string list = "a.ogg#1\nb.ogg\n";
    fx.write("list", list, 0444);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("list"), list);
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(t->output().find("Saving"), std::string::npos);
}
