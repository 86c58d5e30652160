/*
 * Checks how a line of /proc/<pid>/stat is taken apart into state, parent, thread count and start
 * time, and how state and thread count together tell whether a process has ended. The parse cases
 * are joined from a head of their own, a shared middle and usually a shared tail, so each varies
 * only the part it is about. The last test reads the real /proc, once for this process and once
 * for a pid that cannot exist.
 */
#include "Platform/ProcStat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace ProcStatTests
{
    namespace
    {
        using Platform::detail::ParseProcStat;
        using Platform::detail::ProcStat;

        // Fields 4 (the parent, 7) to 21 with threads as field 20, then the
        // start time (field 22) and the rest of a real line.
        std::string Middle(const std::string& threads)
        {
            // The blanks at both ends matter: the first separates the state from the parent, the
            // last lets a case append its start time directly.
            return " 7 42 42 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 " + threads + " 0 ";
        }
        // This and c_tail must stay above c_parseCases: objects in one source file are initialised
        // in order of definition, and the table joins these strings while it is being built.
        const std::string c_middle = Middle("1");
        const std::string c_tail = " 5472256 200 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

        struct ParseCase
        {
            const char* name;
            std::string text;
            bool parses;
            char state;
            std::uint64_t startTime;
            // Matches the single thread in c_middle, so only a case with another count has to name
            // it.
            std::uint64_t threads = 1;
        };

        // GoogleTest finds this through the namespace of ParseCase, so it has to stay beside the
        // type; failures then show the case's name.
        void PrintTo(const ParseCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        // In "42 (x) Z 1 2 3) S", stopping at the first parenthesis would give state Z and parent
        // 1; the last one gives S and 7. For the bad parent, substr(2) drops the blank and the 7,
        // so the line goes on as "S x 42 42". The start time 18446744073709551615 is the largest
        // 64-bit value and parses, while one more must be refused, not wrapped to 0.
        const ParseCase c_parseCases[] = {
            {"running", "42 (cat) R" + c_middle + "567890" + c_tail, true, 'R', 567890},
            {"sleeping", "42 (cat) S" + c_middle + "1" + c_tail, true, 'S', 1},
            {"zombie", "42 (cat) Z" + c_middle + "567890" + c_tail, true, 'Z', 567890},
            {"dead", "42 (cat) X" + c_middle + "567890" + c_tail, true, 'X', 567890},
            {"first thread a zombie, two others running", "42 (cat) Z" + Middle("3") + "567890" + c_tail, true, 'Z',
             567890, 3},
            // The name is the program's to choose: blanks, parentheses, and
            // what looks like the fields after it.
            {"name with blanks and parentheses", "42 (a b) (c)) S" + c_middle + "99" + c_tail, true, 'S', 99},
            {"name that looks like fields", "42 (x) Z 1 2 3) S" + c_middle + "99" + c_tail, true, 'S', 99},
            {"empty name", "42 () S" + c_middle + "99" + c_tail, true, 'S', 99},
            {"start time last, no newline", "42 (cat) S" + c_middle + "18446744073709551615", true, 'S',
             18446744073709551615u},
            {"cut before the start time", "42 (cat) S" + c_middle, false, 0, 0},
            {"start time not a number", "42 (cat) S" + c_middle + "12x" + c_tail, false, 0, 0},
            {"start time negative", "42 (cat) S" + c_middle + "-5" + c_tail, false, 0, 0},
            {"start time past 64 bits", "42 (cat) S" + c_middle + "18446744073709551616" + c_tail, false, 0, 0},
            {"threads not a number", "42 (cat) S" + Middle("1x") + "5" + c_tail, false, 0, 0},
            {"threads negative", "42 (cat) S" + Middle("-1") + "5" + c_tail, false, 0, 0},
            {"state of two letters", "42 (cat) SZ" + c_middle + "5" + c_tail, false, 0, 0},
            {"parent not a number", "42 (cat) S x" + c_middle.substr(2) + "5" + c_tail, false, 0, 0},
            {"no name", "42 S" + c_middle + "5" + c_tail, false, 0, 0},
            {"empty", "", false, 0, 0},
        };

        class ProcStatParseTest : public testing::TestWithParam<ParseCase>
        {
        };

        TEST_P(ProcStatParseTest, TakesTheFieldsAfterTheLastParenthesis)
        {
            const ParseCase& c = GetParam();
            ProcStat stat;
            // A marker no case uses: if it is still there after a refused line, the parser left
            // the state alone.
            stat.state = '?';
            ASSERT_EQ(c.parses, ParseProcStat(c.text, stat));
            if (!c.parses)
            {
                EXPECT_EQ('?', stat.state);
                return;
            }
            EXPECT_EQ(c.state, stat.state);
            EXPECT_EQ(7, stat.parent);
            EXPECT_EQ(c.threads, stat.threads);
            EXPECT_EQ(c.startTime, stat.startTime);
        }

        INSTANTIATE_TEST_SUITE_P(Cases, ProcStatParseTest, testing::ValuesIn(c_parseCases));

        // The state is the first thread's: a zombie first thread has ended
        // the process only when no other thread is left.
        TEST(ProcStatTest, EndedIsDeadOrAZombieWithNoOtherThread)
        {
            struct Case
            {
                char state;
                std::uint64_t threads;
                bool ended;
            };
            // The thread count matters only for Z: with 0 or 1 the process has ended, with 2 it
            // has not. X counts as ended even with 2 threads.
            const Case cases[] = {
                {'R', 1, false}, {'S', 4, false}, {'D', 1, false}, {'T', 1, false}, {'t', 1, false},
                {'I', 1, false}, {'Z', 0, true},  {'Z', 1, true},  {'Z', 2, false}, {'Z', 9, false},
                {'X', 0, true},  {'X', 2, true},  {'x', 1, true},
            };
            for (const Case& c : cases)
            {
                ProcStat stat;
                stat.state = c.state;
                stat.threads = c.threads;
                EXPECT_EQ(c.ended, stat.Ended()) << c.state << " with " << c.threads << " threads";
            }
        }

        // This process as /proc shows it, and a pid no process can have.
        TEST(ProcStatTest, ReadsThisProcessAndTellsOfNoProcess)
        {
            ProcStat stat;
            ASSERT_EQ(0, Platform::detail::ReadProcStat(getpid(), stat));
            // The process is running while it reads its own entry, so no other state is expected.
            EXPECT_EQ('R', stat.state);
            EXPECT_EQ(getppid(), stat.parent);
            EXPECT_GE(stat.threads, 1u);
            EXPECT_GT(stat.startTime, 0u);

            std::int64_t pidMax = 0;
            std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
            // Had the limit not been read, pidMax would be 0 and the next call would ask for pid
            // 1, which exists.
            ASSERT_GT(pidMax, 0);
            const int err = Platform::detail::ReadProcStat(pidMax + 1, stat);
            // Either error tells of no process: ENOENT when there is no entry to open, ESRCH when
            // the process is gone by the time it is read.
            EXPECT_TRUE(err == ENOENT || err == ESRCH) << err;
        }
    }
}
