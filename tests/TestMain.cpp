#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Qt starts threads of its own; fork-only death tests are unsafe then.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
