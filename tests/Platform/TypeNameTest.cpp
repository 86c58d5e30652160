/*
 * Checks the text helpers that turn compiler-made names and stack frames into something readable.
 * Type names go from mangled to readable form, and enum names are built in the mangled form so
 * that the same formatter can read them back. The stack trace tests rely on the layout of the text
 * alone, since the frames themselves differ from build to build.
 */
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/TypeName.h"

namespace
{
    using testing::MatchesRegex;
    using testing::StartsWith;

    // Lengths drive the parsing: in "N12_GLOBAL__N_116AppExceptionHookE" 12 characters make
    // "_GLOBAL__N_1" and the next 16 "AppExceptionHook", though the digits 1 and 16 touch.
    // Template arguments are dropped, and a string that is not recognised, such as "d", comes back
    // unchanged.
    TEST(FormatTypeidNameTest, KnownManglings)
    {
        const struct
        {
            const char* mangled;
            const char* readable;
        } cases[] = {
            {"N3ESS9ExceptionE", "ESS::Exception"},
            {"N5Utils11IStoragable7IoErrorE", "Utils::IStoragable::IoError"},
            {"PN5Utils9ByteArrayE", "Utils::ByteArray*"},
            {"N5Utils7MutexedINSt3__15queueINS_9ByteArrayENS1_5dequeIS3_NS1_9allocatorIS3_EEEEEEN8Platform14MutexRecursiveEEE",
             "Utils::Mutexed"},
            {"N12_GLOBAL__N_116AppExceptionHookE", "_GLOBAL__N_1::AppExceptionHook"},
            {"i", "int"},
            {"Pi", "int"},
            {"b", "bool"},
            {"d", "d"},
            {"PKc", "Kc"},
            {"St9exception", "St9exception"},
            {"NSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEE", "std::string"},
            {"", ""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Platform::FormatTypeidName(c.mangled), c.readable) << c.mangled;
    }

    TEST(FormatTypeidNameTest, ThisCompilersStringIsStdString)
    {
        EXPECT_EQ(Platform::FormatTypeidName(typeid(std::string).name()), "std::string");
    }

    // Each part is preceded by its length and the whole stands between N and E. Empty parts
    // between colons are skipped, so "::A::::B::" with "E" gives 1A, 1B, 1E and the closing E.
    TEST(MakeEnumTypeidTest, BuildsNestedName)
    {
        EXPECT_EQ(Platform::MakeEnumTypeid("QmMeta::Test", "Color"), "N6QmMeta4Test5ColorE");
        EXPECT_EQ(Platform::MakeEnumTypeid("", "Color"), "N5ColorE");
        EXPECT_EQ(Platform::MakeEnumTypeid("::A::::B::", "E"), "N1A1B1EE");
    }

    TEST(MakeEnumTypeidTest, RoundTripsThroughFormatTypeidName)
    {
        EXPECT_EQ(Platform::FormatTypeidName(Platform::MakeEnumTypeid("QmMeta::Test", "Color").c_str()),
                  "QmMeta::Test::Color");
    }

    TEST(StackTraceTest, LinesAreNumberedFromZeroWithoutGaps)
    {
        const std::string trace = Platform::GetStackTrace();
        ASSERT_THAT(trace, StartsWith("0 "));
        std::size_t pos = 0;
        int expected = 0;
        while (pos < trace.size())
        {
            const std::size_t end = trace.find('\n', pos);
            // Also keeps the loop finite: npos + 1 wraps to 0 and would start again at the first
            // line.
            ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
            const std::string line = trace.substr(pos, end - pos);
            EXPECT_THAT(line, StartsWith(std::to_string(expected) + " ")) << line;
            ++expected;
            pos = end + 1;
        }
        // After the loop this is the number of lines: at most 32, and more than one.
        EXPECT_LE(expected, 32);
        EXPECT_GT(expected, 1);
    }

    TEST(StackFramesTest, TextIsOfTheCapturingThreadWhereverAndWheneverItIsMade)
    {
        EXPECT_TRUE(Platform::StackFrames().Empty());
        EXPECT_EQ(Platform::StackFrames().ToString(), "");

        // Outlives the thread that fills it; the join makes the frames and the text readable here.
        Platform::StackFrames frames;
        std::string there;
        std::thread([&] {
            frames = Platform::StackFrames::Capture();
            there = frames.ToString();
        }).join();
        ASSERT_FALSE(frames.Empty());
        EXPECT_THAT(there, StartsWith("0 "));
        // Made again here, after that thread ended: still its frames, not this thread's.
        EXPECT_EQ(frames.ToString(), there);
    }

    TEST(DemangleTest, DemanglesSymbolOrKeepsLine)
    {
        // A bare mangled symbol is demangled.
        EXPECT_EQ(Platform::detail::demangle("_ZN3ESS9ExceptionD0Ev"), "ESS::Exception::~Exception()");
        // The index-module-address-symbol form keeps only the symbol.
        EXPECT_EQ(Platform::detail::demangle("3   libfoo.dylib   0x00007f _Z3barv + 12"), "bar()");
        // Linux symbolic lines do not match and are returned unchanged.
        const char* linuxLine = "./prog(_Z3barv+0x12) [0x55d0c0]";
        EXPECT_EQ(Platform::detail::demangle(linuxLine), linuxLine);
    }
}
