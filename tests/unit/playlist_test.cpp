// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "zinto.h"

// Tables of worked cases pin the playlist's arithmetic on plain integers: the array's capacity
// after a build and after an append, and the first entry the view shows.
TEST(PlaylistCapacity, AfterABuild) {
    struct Case {
        int capacity, tagged, after;
    } cases[] = {
        {0, 3, 6},    // no array yet: twice the tagged tunes
        {6, 2, 6},    // reused
        {6, 6, 6},    // still large enough
        {6, 7, 14},   // too small: replaced
        {0, 0, 0},
        {512, 100, 512},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(buildCapacity(c.capacity, c.tagged), c.after) << c.capacity << " " << c.tagged;
    }
}

TEST(PlaylistCapacity, AppendsGrowByDoublingAndKeepAFreeEntry) {
    struct Case {
        // An append needs used + 1 below capacity: 510 of 512 keeps the array, 511 doubles it.
        int capacity, used, after;
    } cases[] = {
        {0, 0, 512},  {512, 1, 512}, {512, 510, 512}, {512, 511, 1024},
        {6, 3, 6},    {6, 4, 6},     {6, 5, 12},      {1024, 1023, 2048},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(appendCapacity(c.capacity, c.used), c.after) << c.capacity << " " << c.used;
    }
    // From no array on, appends give 512, 1024, 2048 and never fill the array.
    int capacity = 0;
    for (int used = 0; used < 3000; used++) {
        // Each result is the next call's capacity, so it doubles at used 511, 1023 and 2047.
        capacity = appendCapacity(capacity, used);
        ASSERT_GT(capacity, used + 1);
    }
    EXPECT_EQ(capacity, 4096);
}

TEST(PlaylistView, FirstEntryShown) {
    struct Case {
        // The expected first is next minus half the rows, rounded down, kept within 0 and length -
        // rows: 30 - 9 = 21, but 95 - 9 = 86 drops to 100 - 19 = 81.
        int rows, length, next, first;
    } cases[] = {
        {19, 100, 30, 21}, {19, 100, 95, 81}, {19, 100, 100, 81}, {19, 5, 3, 0},
        {20, 100, 10, 0},  {19, 100, 0, 0},   {19, 0, 0, 0},      {20, 100, 11, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(firstShownEntry(c.rows, c.length, c.next), c.first)
            << c.rows << " " << c.length << " " << c.next;
    }
}
