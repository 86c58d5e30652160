/*
 * Checks that a file's modification time comes back as local wall-clock time. FileWithTime stamps
 * a file in UTC, SetZone changes the zone, and the result of FileLocalTime is compared with a
 * literal date. The zone is state of the whole process, so it has to be set before the call that
 * depends on it.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/ScopedTempDir.h"
#include "Support/ScopedTimeZone.h"
#include "Utils/Files/FileSystem.h"

namespace
{
    namespace fs = std::filesystem;
    namespace pt = boost::posix_time;

    // A fixed time zone for the test's duration; the previous TZ comes back after.
    class FileLocalTimeTest : public testing::Test
    {
    protected:
        static void SetZone(const char* tz) { ScopedTimeZone::Use(tz); }

        // A file whose modification time is seconds.nanoseconds since 1970 (UTC).
        fs::path FileWithTime(const std::string& name, std::time_t seconds, long nanoseconds) const
        {
            const fs::path path = m_dir / name;
            std::ofstream(path) << "x";
            // The first entry is the access time, the second the modification time; both get the
            // same value.
            const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
            // An ASSERT would not compile in a function that returns a value.
            EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
            return path;
        }

        ScopedTempDir m_tmp;
        const fs::path m_dir{m_tmp.Path().string()};
        ScopedTimeZone m_zone;
    };

    TEST_F(FileLocalTimeTest, LastWriteTimeInWholeSecondsShiftedByTheLocalZone)
    {
        // 2023-11-14 22:13:20 UTC, plus 0.9 s that must not round up.
        const std::time_t utc = 1700000000;
        const fs::path file = FileWithTime("f.txt", utc, 900000000);

        struct Case
        {
            const char* tz;
            pt::ptime expected;
        };
        // POSIX zone strings count hours west of UTC as positive, so ZZZ-3 lies east: 22:13:20
        // plus 3 hours is 01:13:20 the next day, and ZZZ+5:30 takes 5 hours 30 minutes off.
        const Case cases[] = {
            {"UTC0", pt::time_from_string("2023-11-14 22:13:20")},
            {"ZZZ-3", pt::time_from_string("2023-11-15 01:13:20")},                  // three hours east: next day
            {"ZZZ+5:30", pt::time_from_string("2023-11-14 16:43:20")},               // half-hour offsets too
            {"EST5EDT,M3.2.0,M11.1.0", pt::time_from_string("2023-11-14 17:13:20")}, // winter time
        };
        for (const Case& c : cases)
        {
            SetZone(c.tz);
            EXPECT_EQ(c.expected, Utils::FileLocalTime(boost::filesystem::path(file.string()))) << c.tz;
        }
    }

    TEST_F(FileLocalTimeTest, DaylightSavingFollowsTheFilesOwnDate)
    {
        // Summer time runs from the second Sunday of March to the first Sunday of November, so the
        // July file gets 12:00 minus 4 hours, 08:00.
        SetZone("EST5EDT,M3.2.0,M11.1.0");
        // 2023-07-01 12:00:00 UTC lies in summer time (UTC-4), whatever today is.
        const fs::path file = FileWithTime("summer.txt", 1688212800, 0);
        EXPECT_EQ(pt::time_from_string("2023-07-01 08:00:00"),
                  Utils::FileLocalTime(boost::filesystem::path(file.string())));
    }

    TEST_F(FileLocalTimeTest, MissingFileThrowsTheFileSystemError)
    {
        EXPECT_THROW(Utils::FileLocalTime(boost::filesystem::path((m_dir / "absent").string())),
                     boost::filesystem::filesystem_error);
    }
}
