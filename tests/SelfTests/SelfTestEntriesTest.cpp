// The named entries "MapCryptoStorage" and "TaggedValueTest", run by the
// framework's start in a process of their own each time, as a host program
// runs them: "/entry <name>" beside a debug marker, in a working folder of
// the test's own.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SelfTests/SelfTestRun.h"
#include "Support/ScopedEnvVar.h"

namespace
{
    class SelfTestEntriesTest : public testing::Test
    {
    protected:
        // The entry's exit code, from a process that starts in the working folder.
        [[noreturn]] void RunEntry(const std::string& name) const
        {
            if (::chdir(m_folder.Work().c_str()) != 0)
                std::_Exit(4);
            std::exit(m_folder.StartFramework({"/entry", name}));
        }

        std::set<std::string> WorkFiles() const
        {
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(m_folder.Work()))
                names.insert(entry.path().filename().string());
            return names;
        }

        const SelfTestFolder m_folder;
        const ScopedEnvVar m_tmp{"TMPDIR", m_folder.Tmp().string()};
    };

    // The second run starts from the file the first one left, and passes
    // only when a save keeps what an earlier save wrote.
    TEST_F(SelfTestEntriesTest, MapCryptoStorageKeepsItsFileForTheNextRun)
    {
        EXPECT_EXIT(RunEntry("MapCryptoStorage"), testing::ExitedWithCode(0), "");
        // A Windows path: one file in the working folder, backslashes in its name.
        EXPECT_THAT(WorkFiles(), testing::ElementsAre("C:\\Tmp\\InstStorage.txt"));

        EXPECT_EXIT(RunEntry("MapCryptoStorage"), testing::ExitedWithCode(0), "");
        EXPECT_THAT(WorkFiles(), testing::ElementsAre("C:\\Tmp\\InstStorage.txt"));
    }

    TEST_F(SelfTestEntriesTest, TaggedValueTestReturnsZeroAndWritesNothing)
    {
        EXPECT_EXIT(RunEntry("TaggedValueTest"), testing::ExitedWithCode(0), "");
        EXPECT_THAT(WorkFiles(), testing::IsEmpty());
    }
}
