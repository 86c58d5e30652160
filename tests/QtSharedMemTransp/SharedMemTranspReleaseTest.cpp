// A segment that its transport lets go while another process still holds it:
// that process (SegmentHolder) ends later without detaching, as one that hung
// and was killed does. Nothing of the segment may outlive it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildProgram.h"
#include "Support/SharedMemKeys.h"

namespace SharedMemTranspTests
{
    namespace
    {
        const auto c_safetyLimit = std::chrono::seconds(60);

        // mode: "attach", "create" or "foreign" (SegmentHolder.cpp).
        std::unique_ptr<ChildProgram> StartHolder(const char* mode, std::wstring const& key)
        {
            auto holder = std::make_unique<ChildProgram>(SEGMENT_HOLDER, std::vector<std::string>{mode, Narrow(key)},
                                                         std::vector<std::string>{}, c_safetyLimit);
            EXPECT_TRUE(holder->WaitFor("held"));
            return holder;
        }

        // Ends the holder, still attached, and reaps it.
        void EndHolder(ChildProgram& holder)
        {
            holder.CloseInput();
            EXPECT_EQ(0, holder.Wait());
        }
    }

    TEST_F(SharedMemTranspTest, SegmentGoesWithTheLastProcessAttachedOnceItsServerLetsItGo)
    {
        const std::string key = Narrow(Key());
        m_server.CreateServer(Key(), 16, 16);
        const int id = SharedMemSegmentId(key);
        ASSERT_NE(-1, id);
        const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key());

        m_server.Destroy();
        // The link is over: nobody joins it any more. The holder's mapping stays.
        EXPECT_FALSE(SharedMemKeyFileExists(key));
        EXPECT_TRUE(SysVSegmentExists(id));
        EndHolder(*holder);
        EXPECT_FALSE(SysVSegmentExists(id));
    }

    // A client lets go a segment whose link it joined as its server does; a
    // segment of another kind stays its owner's.
    TEST_F(SharedMemTranspTest, ClientLetsGoTheSegmentOfALinkItJoined)
    {
        struct Case
        {
            const char* holderMode;
            const char* state;
            bool letGo;
        };
        const Case cases[] = {
            {"create", "cli state 'Connected'", true},
            {"foreign", "cli state 'Error': wrong magic", false},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.holderMode);
            const std::string key = Narrow(Key(i));
            const std::unique_ptr<ChildProgram> holder = StartHolder(c.holderMode, Key(i));
            const int id = SharedMemSegmentId(key);
            ASSERT_NE(-1, id);
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ(c.state, board.Notes("cli state")[0]);

            client.Destroy();
            EXPECT_EQ(!c.letGo, SharedMemKeyFileExists(key));
            EndHolder(*holder);
            EXPECT_EQ(!c.letGo, SysVSegmentExists(id));
        }
    }
}
