#include <gtest/gtest.h>
#include "zinto.h"
TEST(Text, FormatTime) { EXPECT_EQ(formatTime(3725), "62:05"); }
