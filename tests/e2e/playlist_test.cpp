// SPDX-License-Identifier: GPL-2.0-or-later
// Playing the playlist: "g" and "r" build it from the tagged tunes, "a" appends to it, each
// player's end starts the next entry, the step keys move through it, and single play ("p")
// and one-shot mode meet it.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "playback_helpers.h"
#include "playlist_helpers.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point then) {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// The end record of the player with this pid, or null.
const PlayerRecord *endOf(const std::vector<PlayerRecord> &log, pid_t pid) {
    for (const PlayerRecord &r : log)
        if (r.kind == "end" && r.pid == pid) return &r;
    return nullptr;
}

// A zinto.ini that plays .ogg with the fake player as the environment says and .mp3 with a
// script that runs it for a second and a half, so that a single tune can end by itself, half
// way between two ticks, while the playlist's players run until they are stopped.
void writeShortMp3Ini(const Fixture &fx) {
    fx.write("short-player",
             std::string("#!/bin/sh\nFAKEPLAYER_MODE=sleep:1.5 exec ") + kFakePlayer + " \"$@\"\n",
             0755);
    fx.writeIni(std::string(".ogg,") + kFakePlayer + "\n.mp3," + fx.path("short-player") + "\n");
}

}  // namespace

TEST(PlaylistG, PlaysTheTaggedTunesInListOrderBackToBack) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 15, "exit");
    t->send(tagKeys({12, 3, 7}) + "g");

    std::vector<PlayerRecord> starts;
    ASSERT_TRUE(waitForPlayerStarts(fx, *t, 3, &starts));
    ASSERT_TRUE(waitForIdleTitle(*t));
    EXPECT_TRUE(waitForMainScreenShowing(*t, 15, {3, 7, 12}, kIdleTitle));
    EXPECT_EQ(playedTunes(fx.playerStarts()),
              (std::vector<std::string>{numberedName(3), numberedName(7), numberedName(12)}));

    // Each player's end starts the next entry at once, not at the next tick of the clock.
    const std::vector<PlayerRecord> log = fx.playerLog();
    for (size_t i = 1; i < starts.size(); ++i) {
        const PlayerRecord *end = endOf(log, starts[i - 1].pid);
        ASSERT_NE(end, nullptr) << "no end record of " << playedTune(starts[i - 1]);
        EXPECT_LT(starts[i].time - end->time, 0.5)
            << playedTune(starts[i]) << " started " << starts[i].time - end->time
            << " s after the end of " << playedTune(starts[i - 1]);
    }
    EXPECT_TRUE(t->waitFor([&] { return t->zombieChildren().empty(); }, "no defunct child"));
    EXPECT_TRUE(t->liveChildren().empty());
}

TEST(PlaylistG, WaitsForTheTunePlayingAloneToEnd) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 5, "sleep:2");
    t->send(tagKeys({1, 2}) + cursorKeys(2, 4) + "p");
    PlayerRecord single;
    ASSERT_TRUE(waitForStartOf(fx, *t, 0, numberedName(4), &single));

    // "g" builds the playlist and leaves the running tune alone.
    t->send("gk");
    ASSERT_TRUE(waitForCursor(*t, kListTop + 2, numberedName(3)));
    EXPECT_EQ(t->liveChildren(), std::vector<pid_t>{single.pid}) << "\"g\" stopped the tune";
    EXPECT_TRUE(titleShows(*t, numberedName(4))) << t->dump();

    // Its end starts the playlist's first entry at once.
    PlayerRecord first;
    ASSERT_TRUE(waitForStartOf(fx, *t, 1, numberedName(1), &first));
    EXPECT_GE(first.time - single.time, 1.9) << "the tune was cut short";
    EXPECT_LT(first.time - single.time, 2.8) << "the first entry started late";
    EXPECT_TRUE(waitForTitle(*t, numberedName(1)));
}

namespace {

// The order in which "r" plays tunes 1 to n when the clock reads `seed`: the generator seeded
// with it, then 4 n exchanges of two positions drawn one after the other.
std::vector<int> shuffledOrder(unsigned seed, int n) {
    std::vector<int> order;
    for (int i = 1; i <= n; ++i) order.push_back(i);
    srand(seed);
    for (int k = 0; k < 4 * n; ++k) {
        int a = rand() % n;
        int b = rand() % n;
        std::swap(order[a], order[b]);
    }
    return order;
}

// The numbers of the tunes that rows 0 to n - 1 of the open view show.
std::vector<int> viewOrder(const Terminal &t, int n) {
    std::vector<int> order;
    for (int r = 0; r < n; ++r) order.push_back(atoi(t.text(kListTop + r, 10, 2).c_str()));
    return order;
}

std::string describe(const std::vector<int> &order) {
    std::string s;
    for (int i : order) s += std::to_string(i) + " ";
    return s;
}

}  // namespace

TEST(PlaylistR, PlaysEveryTaggedTuneOnce) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 10, "exit");
    const std::vector<int> tagged = {2, 3, 5, 8, 9, 10};
    t->send(tagKeys(tagged) + "r");

    std::vector<PlayerRecord> starts;
    ASSERT_TRUE(waitForPlayerStarts(fx, *t, tagged.size(), &starts));
    ASSERT_TRUE(waitForIdleTitle(*t));
    std::vector<std::string> played = playedTunes(fx.playerStarts());
    std::vector<std::string> expected;
    for (int i : tagged) expected.push_back(numberedName(i));
    std::sort(played.begin(), played.end());
    EXPECT_EQ(played, expected);
    EXPECT_TRUE(waitForMainScreenShowing(*t, 10, tagged, kIdleTitle));
    EXPECT_TRUE(t->waitFor([&] { return t->zombieChildren().empty(); }, "no defunct child"));
}

TEST(PlaylistR, OrderIsTheShuffleSeededWithTheClockInSeconds) {
    const int n = 12;
    Fixture fx;
    auto t = startOnNumberedTunes(fx, n, "forever");
    t->send("~");
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        waitForStartOfSecond(*t);  // most of a second for the two builds
        time_t before = time(nullptr);
        t->send("rv");
        ASSERT_TRUE(waitForView(*t));
        std::vector<int> first = viewOrder(*t, n);
        ASSERT_TRUE(closeView(*t));
        t->send("rv");
        ASSERT_TRUE(waitForView(*t));
        std::vector<int> second = viewOrder(*t, n);
        time_t after = time(nullptr);
        ASSERT_TRUE(closeView(*t));

        // Each build ran at a second from `before` to `after` and was seeded with it.
        for (const auto &order : {first, second}) {
            bool matches = false;
            for (time_t s = before; s <= after; ++s)
                matches = matches || order == shuffledOrder(static_cast<unsigned>(s), n);
            EXPECT_TRUE(matches) << "order " << describe(order) << "is no shuffle seeded from "
                                 << before << " to " << after;
        }
        if (attempt == 0) {
            EXPECT_TRUE(waitForStartOf(fx, *t, 0, numberedName(first[0])));
        }
        if (before == after) {
            sameSecond = true;
            EXPECT_EQ(describe(first), describe(second)) << "two builds in the same second";
        }
    }
    EXPECT_TRUE(sameSecond) << "no two builds fell into the same second";
    // The second build of each attempt came while a tune played: nothing else started.
    EXPECT_EQ(fx.playerStarts().size(), 1u);
}

// Untagging counts down as tagging counts up: "g" and "r" take exactly the tunes still tagged,
// whichever way the tags came and went (a count left high would make the playlist run past
// the entries it filled).
TEST(PlaylistBuild, HoldsExactlyTheTunesStillTagged) {
    const struct Case {
        const char *what;
        std::string keys;       // from the cursor on tune 1 of 6
        std::vector<int> kept;  // the tunes still tagged, in list order
        int playing = 0;        // the tune that plays after the build; 0: the first entry
    } cases[] = {
        {"one of three untagged", tagKeys({2, 3, 5}) + cursorKeys(5, 3) + "t", {2, 5}},
        {"tagged, untagged and tagged again", "ttt", {1}},
        {"the first untagged after ~", "~t", {2, 3, 4, 5, 6}},
        {"the last untagged after ~", "~" + cursorKeys(1, 6) + "t", {1, 2, 3, 4, 5}},
        {"both ends untagged after ~", "~t" + cursorKeys(1, 6) + "t", {2, 3, 4, 5}},
        {"every tag taken off again", tagKeys({1, 4}) + "t" + cursorKeys(4, 1) + "t", {}},
        {"untagged after ~ untagged all", "~~" + tagKeys({3}) + "t" + cursorKeys(3, 5) + "t",
         {5}},
        // A second build with one tune more than the first one's playlist holds (two entries
        // for one tune); the tune that the first build started plays on.
        {"a second build, one larger than the first holds", "tg" + tagKeys({1, 2, 3}).substr(1),
         {1, 2, 3}, 1},
    };
    for (const char *build : {"g", "r"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(build) + ": " + c.what);
            Fixture fx;
            auto t = startOnNumberedTunes(fx, 6, "forever");
            t->send(c.keys + build + "v");
            ASSERT_TRUE(waitForView(*t));
            const size_t n = c.kept.size();
            std::vector<int> shown = viewOrder(*t, static_cast<int>(n));
            for (size_t r = 0; r < n; ++r)
                EXPECT_EQ(t->row(kListTop + static_cast<int>(r)), viewRow(shown[r])) << "row " << r;
            EXPECT_EQ(t->row(kListTop + static_cast<int>(n)), "") << t->dump();
            std::vector<int> sorted = shown;
            if (*build == 'r') std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(describe(sorted), describe(c.kept));
            // The first entry plays; with no tune tagged, nothing was started.
            const int playing = c.playing > 0 ? c.playing : n > 0 ? shown[0] : 0;
            if (n > 0) {
                EXPECT_TRUE(waitForStartOf(fx, *t, 0, numberedName(playing)));
            } else {
                EXPECT_TRUE(t->liveChildren().empty());
            }
            ASSERT_TRUE(closeView(*t));
            EXPECT_TRUE(waitForMainScreenShowing(*t, 6, c.kept,
                                                 n > 0 ? numberedName(playing) : kIdleTitle));
        }
    }
}

TEST(PlaylistA, AppendedTunesPlayAfterTheBuiltOnes) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 6, "sleep:1");
    t->send(tagKeys({1, 2}) + "g" + cursorKeys(2, 5) + "a");
    std::vector<PlayerRecord> starts;
    ASSERT_TRUE(waitForPlayerStarts(fx, *t, 3, &starts, milliseconds(8000)));
    EXPECT_EQ(playedTunes(starts),
              (std::vector<std::string>{numberedName(1), numberedName(2), numberedName(5)}));
    EXPECT_TRUE(waitForIdleTitle(*t, milliseconds(4000)));
    EXPECT_EQ(fx.playerStarts().size(), 3u);
}

TEST(PlaylistA, AppendingStartsNothingAndABuildDropsTheAppendedTunes) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 6, "forever");
    t->send(cursorKeys(1, 3) + "a" + cursorKeys(3, 5) + "av");
    ASSERT_TRUE(waitForView(*t));
    EXPECT_EQ(t->row(kListTop), viewRow(3));
    EXPECT_EQ(t->row(kListTop + 1), viewRow(5));
    EXPECT_EQ(t->row(kListTop + 2), "");
    EXPECT_FALSE(t->cell(kListTop, 6).bold) << "an appended entry shows as playing";
    EXPECT_EQ(t->row(0).rfind(kIdleTitle, 0), 0u) << t->dump();
    ASSERT_TRUE(closeView(*t));
    EXPECT_TRUE(fx.playerStarts().empty());
    EXPECT_TRUE(t->liveChildren().empty());

    // "g" makes the tagged tune the whole playlist.
    t->send(cursorKeys(5, 2) + "tg");
    PlayerRecord only;
    ASSERT_TRUE(waitForStartOf(fx, *t, 0, numberedName(2), &only));
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    EXPECT_EQ(t->row(kListTop), viewRow(2));
    EXPECT_EQ(t->row(kListTop + 1), "");
    ASSERT_TRUE(closeView(*t));
    t->press(Key::Right);
    ASSERT_TRUE(waitForIdleTitle(*t));
    EXPECT_EQ(playedTunes(fx.playerStarts()), std::vector<std::string>{numberedName(2)});
}

// A build makes room for twice its tunes: appends go past that room and the playlist grows.
TEST(PlaylistA, AppendsGrowThePlaylistPastWhatTheBuildMadeRoomFor) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 6, "forever");
    t->send("tg" + cursorKeys(1, 4) + "a" + cursorKeys(4, 6) + "a" + cursorKeys(6, 2) + "av");
    ASSERT_TRUE(waitForView(*t));
    const int entries[] = {1, 4, 6, 2};
    for (int r = 0; r < 4; ++r) EXPECT_EQ(t->row(kListTop + r), viewRow(entries[r])) << "row " << r;
    EXPECT_EQ(t->row(kListTop + 4), "");
    ASSERT_TRUE(closeView(*t));
    EXPECT_TRUE(waitForStartOf(fx, *t, 0, numberedName(1)));
    EXPECT_TRUE(t->running());
}

TEST(StepKeys, RightAndLeftMoveThroughThePlaylist) {
    Fixture fx;
    PlayerRecord playing;
    std::unique_ptr<Terminal> t;
    ASSERT_TRUE(startPlayingAll(fx, 5, "forever", &t, &playing));

    struct Step {
        Key key;
        int tune;  // the tune that plays next
    } steps[] = {
        {Key::Right, 2}, {Key::Right, 3}, {Key::Left, 2},  {Key::Left, 1},  {Key::Left, 1},
        {Key::Right, 2}, {Key::Right, 3}, {Key::Right, 4}, {Key::Right, 5},
    };
    size_t index = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(keyName(s.key)) + " while " + playedTune(playing) + " plays");
        t->press(s.key);
        PlayerRecord next;
        ASSERT_TRUE(waitForStartOf(fx, *t, index++, numberedName(s.tune), &next));
        ASSERT_TRUE(waitForCollected(*t, playing.pid));
        EXPECT_TRUE(waitForTitle(*t, numberedName(s.tune)));
        EXPECT_EQ(t->liveChildren(), std::vector<pid_t>{next.pid});
        playing = next;
    }

    // Right on the last entry ends the playlist.
    t->press(Key::Right);
    ASSERT_TRUE(waitForCollected(*t, playing.pid));
    ASSERT_TRUE(waitForMainScreenShowing(*t, 5, allTunes(5), kIdleTitle));

    // With nothing playing the keys start nothing; Left still moves the next entry back by
    // two, which the view shows as entry 3 playing.
    t->press({Key::Left, Key::Right, Key::Right});
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(t->row(kListTop + r), viewRow(r + 1));
        EXPECT_EQ(t->cell(kListTop + r, 6).bold, r == 2) << "row " << r;
    }
    ASSERT_TRUE(closeView(*t));
    EXPECT_EQ(fx.playerStarts().size(), index);
    EXPECT_TRUE(t->liveChildren().empty());
}

TEST(StepKeys, DoNothingBeforeAnythingPlays) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 5, "forever");
    t->press({Key::Right, Key::Left, Key::Right, Key::Left});
    t->send("j");
    ASSERT_TRUE(waitForCursor(*t, kListTop + 1, numberedName(2)));
    EXPECT_TRUE(mainScreenShows(*t, 5, {}, kIdleTitle));
    EXPECT_TRUE(t->running());
    EXPECT_TRUE(t->liveChildren().empty());
    EXPECT_TRUE(fx.playerStarts().empty());
}

TEST(StepKeys, HeldRightLeavesOnePlayerAndAWholeScreen) {
    Fixture fx;
    std::unique_ptr<Terminal> t;
    ASSERT_TRUE(startPlayingAll(fx, 60, "forever", &t));

    std::string keys;
    for (int i = 0; i < 50; ++i) keys += keyBytes(Key::Right);
    t->send(keys + "j");
    ASSERT_TRUE(waitForCursor(*t, kListTop + 1, numberedName(2), milliseconds(10000)));

    // Every Right has been read. Once the kills have been acted on, one player is left: the
    // one started last, and the title shows its tune.
    PlayerRecord last;
    ASSERT_TRUE(t->waitFor(
        [&] {
            std::vector<PlayerRecord> starts = fx.playerStarts();
            if (starts.empty()) return false;
            last = starts.back();
            return t->liveChildren() == std::vector<pid_t>{last.pid} &&
                   t->zombieChildren().empty() && titleShows(*t, playedTune(last));
        },
        "one player left, its tune in the title", milliseconds(10000)));
    int shown = atoi(playedTune(last).substr(4, 2).c_str());
    EXPECT_GE(shown, 2);
    EXPECT_LE(shown, 51);

    // It stays so while its clock ticks.
    const size_t count = fx.playerStarts().size();
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) {
            return titleShows(s, playedTune(last)) && s.text(0, s.cols() - 6, 5) != " 0:00";
        },
        "a tick of the last tune's clock"));
    EXPECT_EQ(fx.playerStarts().size(), count);
    EXPECT_EQ(t->liveChildren(), std::vector<pid_t>{last.pid});

    t->press(Key::CtrlL);
    EXPECT_TRUE(waitForMainScreenShowing(*t, 60, allTunes(60), playedTune(last)));
}

TEST(FailedStarts, AreSkippedAboutOnceASecondWhileKeysAnswer) {
    Fixture fx;
    fx.writeList(numberedTunes(3));
    fx.writeIni(".ogg," + fx.path("no-such-player") + "\n");
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    ASSERT_TRUE(waitForTitle(*t, numberedName(1)));
    Clock::time_point shown = Clock::now();

    // A cursor key answers at once while the program waits to skip the entry.
    t->send("j");
    ASSERT_TRUE(waitForCursor(*t, kListTop + 1, numberedName(2), milliseconds(500)));

    for (const std::string &next : {numberedName(2), numberedName(3), std::string(kIdleTitle)}) {
        SCOPED_TRACE(next);
        ASSERT_TRUE(
            t->waitForScreen([&](const Terminal &s) { return s.row(0).rfind(next, 0) == 0; }, next,
                             milliseconds(4000)));
        double gap = secondsSince(shown);
        shown = Clock::now();
        EXPECT_GT(gap, 0.6);
        EXPECT_LT(gap, 2.5);
    }
    EXPECT_TRUE(waitForMainScreenShowing(*t, 3, allTunes(3), kIdleTitle));
    EXPECT_TRUE(t->running());
    EXPECT_FALSE(fx.exists("fakeplayer.log"));
}

TEST(SingleAndPlaylist, TheRestOfThePlaylistFollowsASingleTune) {
    const struct Case {
        const char *what;
        const char *keys;  // pressed while the first entry plays, the cursor on single.mp3
    } cases[] = {
        {"p while an entry plays", "p"},
        {"q, then p", "qp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        std::vector<std::string> list = numberedTunes(3);
        list.push_back("single.mp3#1");
        fx.writeList(list);
        writeShortMp3Ini(fx);
        auto t = fx.start({}, "forever");
        ASSERT_TRUE(waitForMainScreen(*t));
        t->send(tagKeys({1, 2, 3}) + cursorKeys(3, 4) + "g");
        PlayerRecord entry;
        ASSERT_TRUE(waitForStartOf(fx, *t, 0, numberedName(1), &entry));

        t->send(c.keys);
        PlayerRecord single;
        ASSERT_TRUE(waitForStartOf(fx, *t, 1, "single.mp3", &single));
        EXPECT_TRUE(waitForCollected(*t, entry.pid)) << "the entry's player was not stopped";
        EXPECT_TRUE(waitForTitle(*t, "single.mp3"));

        // The single tune plays 1.5 s; the tick after its end (at 2 s) starts the next entry.
        PlayerRecord next;
        ASSERT_TRUE(waitForStartOf(fx, *t, 2, numberedName(2), &next, milliseconds(6000)));
        EXPECT_GE(next.time - single.time, 1.5) << "the single tune was cut short";
        EXPECT_LT(next.time - single.time, 3.3) << "the playlist went on late";
        EXPECT_TRUE(waitForTitle(*t, numberedName(2)));
        EXPECT_TRUE(waitForCollected(*t, single.pid));
    }
}

TEST(OneShot, GWhileTheFirstTunePlaysPlaysAllThenEnds) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.start({"a.mp3", "b.mp3", "c.mp3"}, "sleep:1");
    ASSERT_TRUE(waitForTitle(*t, "a.mp3"));
    t->send("g");
    EXPECT_TRUE(t->waitExit(milliseconds(10000)).exitedWith(0));
    std::vector<PlayerRecord> starts = fx.playerStarts();
    ASSERT_EQ(playedTunes(starts), (std::vector<std::string>{"a.mp3", "a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_GE(starts[1].time - starts[0].time, 0.9) << "the first tune was cut short";
}

TEST(PlaylistStop, QOnTheMainScreenEndsThePlaylist) {
    Fixture fx;
    PlayerRecord playing;
    std::unique_ptr<Terminal> t;
    ASSERT_TRUE(startPlayingAll(fx, 4, "forever", &t, &playing));
    ASSERT_TRUE(waitForTitle(*t, numberedName(1)));

    t->send("q");
    ASSERT_TRUE(waitForIdleTitle(*t, milliseconds(700)));
    ASSERT_TRUE(waitForCollected(*t, playing.pid));
    // The player's end starts no further entry, neither at once nor at a later tick.
    EXPECT_TRUE(holdsFor(
        *t, [&] { return t->row(0).rfind(kIdleTitle, 0) == 0 && fx.playerStarts().size() == 1; },
        "the idle title and no further start", milliseconds(2500)));
    EXPECT_TRUE(t->liveChildren().empty());
    EXPECT_TRUE(t->zombieChildren().empty());
}

// A single tune that interrupted the playlist, by "p" while an entry played or by "p" after
// "q" had stopped it, ends right after a tick of its clock: the playlist goes on at the very
// next tick, about a second later. Not at once (the playlist's own end handler would do
// that), and not a tick later with the single tune's clock ticking on (a poll that collects
// the end and leaves the step to the tick after it, as when SIGCHLD is not ignored).
TEST(SingleAndPlaylist, ThePlaylistGoesOnAtTheTickAfterTheSingleTunesEnd) {
    const struct Case {
        const char *what;
        bool stopFirst;  // "q" before "p"
    } cases[] = {
        {"p while an entry plays", false},
        {"q, then p", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto t = startOnNumberedTunes(fx, 4, "forever");
        t->send(tagKeys({1, 2, 3}) + cursorKeys(3, 4) + "g");
        PlayerRecord entry;
        ASSERT_TRUE(waitForStartOf(fx, *t, 0, numberedName(1), &entry));
        if (c.stopFirst) {
            t->send("q");
            ASSERT_TRUE(waitForIdleTitle(*t));
            ASSERT_TRUE(waitForCollected(*t, entry.pid));
        }
        t->send("p");
        PlayerRecord single;
        ASSERT_TRUE(waitForStartOf(fx, *t, 1, numberedName(4), &single));

        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) { return titleShows(s, numberedName(4)) && clockTicked(s); },
            "the first tick of the single tune"));
        const std::string lastTick = elapsedField(*t);
        const double ended =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        ASSERT_EQ(kill(single.pid, SIGTERM), 0);
        auto states = watchTitleLine(
            *t, [](const Terminal &s) { return titleShows(s, numberedName(2)); },
            "the title of the next entry", kDefaultTimeout);
        for (const TitleLine &l : states) {
            if (l.title != numberedName(4)) continue;
            EXPECT_EQ(l.elapsed, lastTick) << "the single tune's clock ticked after its end\n"
                                           << describe(states);
        }
        PlayerRecord next;
        ASSERT_TRUE(waitForStartOf(fx, *t, 2, numberedName(2), &next));
        EXPECT_GT(next.time - ended, 0.5) << "the playlist went on at the single tune's end";
        EXPECT_LT(next.time - ended, 2.0) << "the playlist went on late";
        EXPECT_TRUE(waitForCollected(*t, single.pid));
    }
}
