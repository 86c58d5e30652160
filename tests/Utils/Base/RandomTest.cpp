/*
 * Pins down the exact output of a 32-bit linear congruential generator, so that a change in its
 * arithmetic shows up as a changed sequence. The tests step a reference state alongside the
 * generator and compare both the returned values and State() after the calls.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Utils/Base/Random.h"

namespace
{
    const std::string c_defaultAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

    // The product is formed in 64 bits and cut to 32, which is the modulo 2^32 of the generator.
    // From state 1 it gives 134775814.
    std::uint32_t ReferenceStep(std::uint32_t state)
    {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(state) * 134775813u + 1u);
    }

    TEST(RandomTest, FreshGeneratorStartsFromStateOne)
    {
        Utils::Random rnd;
        EXPECT_EQ(1u, rnd.State());
        // 256 * 134775814 shifted right by 32 is the top byte of the state: 134775814 / 2^24 is
        // 8.03, hence 8.
        EXPECT_EQ(8u, rnd.Next(256));
        EXPECT_EQ(134775814u, rnd.State());
        EXPECT_EQ(220u, rnd.Next(256));
        EXPECT_EQ(51u, rnd.Next(256));

        Utils::Random other;
        EXPECT_EQ(8u, other.Next(256)) << "every instance gives the same sequence";
    }

    TEST(RandomTest, NextIsTheHighWordOfRangeTimesTheNewState)
    {
        // Ranges 0 and 1 can only yield 0, and the two largest need the 64-bit product.
        const std::uint32_t ranges[] = {0, 1, 2, 10, 256, 1000000, 0x80000000u, 0xFFFFFFFFu};
        Utils::Random rnd;
        rnd.SetState(0xC0FFEE);
        std::uint32_t state = 0xC0FFEE;
        for (int i = 0; i < 5000; ++i)
        {
            const std::uint32_t range = ranges[i % (sizeof(ranges) / sizeof(ranges[0]))];
            state = ReferenceStep(state);
            const std::uint32_t value = rnd.Next(range);
            ASSERT_EQ(static_cast<std::uint32_t>((static_cast<std::uint64_t>(range) * state) >> 32), value);
            ASSERT_EQ(state, rnd.State()) << "one step per call, range 0 included";
            if (range != 0)
                ASSERT_LT(value, range);
            else
                ASSERT_EQ(0u, value);
        }
    }

    TEST(RandomTest, RandomStringTakesTheTopByteOfEachStateModuloTheAlphabet)
    {
        Utils::Random rnd;
        // The first three characters follow from the top bytes 8, 220 and 51 of the first test:
        // modulo the 62 characters of c_defaultAlphabet they are indices 8, 34 and 51, so '8', 'Y'
        // and 'p'.
        EXPECT_EQ("8Yp7l", rnd.RandomString(5, ""));

        Utils::Random seeded;
        seeded.SetState(77);
        const std::string alphabet = "abc";
        std::uint32_t state = 77;
        std::string expected;
        for (int i = 0; i < 100; ++i)
        {
            state = ReferenceStep(state);
            // The first step from 77 gives 1787803010, whose top byte is 106; 106 % 3 is 1, so the
            // string starts with 'b'.
            expected.push_back(alphabet[(state >> 24) % alphabet.size()]);
        }
        EXPECT_EQ(expected, seeded.RandomString(100, alphabet));
        EXPECT_EQ(state, seeded.State());
    }

    TEST(RandomTest, RandomStringEdgeAlphabetsAndLengths)
    {
        Utils::Random rnd;
        const std::string text = rnd.RandomString(200);
        ASSERT_EQ(200u, text.size());
        EXPECT_EQ(std::string::npos, text.find_first_not_of(c_defaultAlphabet));

        EXPECT_EQ(std::string(9, 'z'), rnd.RandomString(9, "z"));

        // A zero length must not consume a step, or later values would shift.
        const std::uint32_t before = rnd.State();
        EXPECT_EQ("", rnd.RandomString(0, "abc"));
        EXPECT_EQ(before, rnd.State());
    }
}
